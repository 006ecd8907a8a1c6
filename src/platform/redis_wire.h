// What the Redis client, its subscribers and the Sentinel watcher share on top of hiredis'
// blocking API: owning handles, SIGPIPE kept off the process, replies as values, commands
// sent as argument vectors, and addresses taken apart.
#pragma once

#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/time.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/redis_client.h"

namespace tovrik::redis_wire {

struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
using ContextPtr = std::unique_ptr<redisContext, ContextFree>;

struct ReplyFree {
  void operator()(void* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

timeval toTimeval(std::chrono::milliseconds d);

// hiredis writes with write(2): a server that went away would raise SIGPIPE and end the
// process. The signal is blocked on this thread while we talk to Redis, and one that became
// pending in the meantime is consumed before unblocking.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipeSet_, old_;
  bool wasPending_ = false;
};

// The failure of a context, a time-out named as such.
Error contextError(const redisContext* c, int savedErrno);

RedisReply toReply(const redisReply* r);

void appendCommand(redisContext* c, const std::vector<std::string>& args);

// One command and its reply on a blocking context; a server error reply is an error too.
std::pair<RedisReply, Error> exchange(redisContext* c, const std::vector<std::string>& args);

// A pub/sub push as a message; empty for subscription confirmations and anything else.
std::optional<RedisMessage> asMessage(const redisReply* r);

// "host:port", "[v6]:port", or a host alone on the default port; an empty host is the
// local machine.
Error splitAddr(const std::string& addr, std::string& host, int& port);

// A connection to `addr` with both time-outs set; nothing sent yet.
std::pair<ContextPtr, Error> connectTo(const std::string& addr, std::chrono::milliseconds connect,
                                       std::chrono::milliseconds command);

}  // namespace tovrik::redis_wire
