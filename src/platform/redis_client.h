// A Redis client on hiredis that never stalls its caller for long: lazy connect with short
// connect and command time-outs, AUTH and SELECT on every new connection, a back-off after a
// failed connect or a dropped connection during which commands fail at once, pipelining, and
// subscribers on dedicated connections that re-subscribe by themselves after a loss. Given
// sentinels instead of an address, it follows the master they name through failovers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/redis_sentinel.h"

namespace tovrik {

// Short enough that a dead or hung server costs a caller a fraction of a bus exchange.
inline constexpr std::chrono::milliseconds kRedisConnectTimeout{250};
inline constexpr std::chrono::milliseconds kRedisCommandTimeout{300};
// After a failed connect or a dropped connection no new connect is tried for this long, or
// until a subscriber of the client has found the server answering again.
inline constexpr std::chrono::milliseconds kRedisBackOff{2000};
// A subscriber whose connection failed tries again at once, then this often, so that it is
// listening again well within a second of the server's return (messages published before
// that are lost). It runs on a thread of its own, so its tries cost no caller anything.
inline constexpr std::chrono::milliseconds kRedisResubscribe{200};

// Returned by commands while the client waits out its back-off.
inline const Error ErrRedisBackOff = Error::make("redis: not connected, waiting to reconnect");

struct RedisTiming {
  std::chrono::milliseconds connect = kRedisConnectTimeout;
  std::chrono::milliseconds command = kRedisCommandTimeout;
  std::chrono::milliseconds backOff = kRedisBackOff;
  std::chrono::milliseconds resubscribe = kRedisResubscribe;
};

// One reply of the server.
struct RedisReply {
  enum class Kind { Nil, Status, Integer, String, Array, Error };
  Kind kind = Kind::Nil;
  long long integer = 0;             // Integer
  std::string text;                  // Status, String, Error
  std::vector<RedisReply> elements;  // Array
};

// A message of a subscription; `pattern` is empty for a plain channel subscription.
struct RedisMessage {
  std::string channel, pattern, payload;
};

// Runs on every new connection after AUTH and SELECT; an error drops that connection.
using RedisOnConnect = std::function<Error()>;

// Told when the server becomes unreachable (`up` false, with the failure) and when it is
// reachable again (`up` true): once per outage and once per return, however many
// connections and commands of the client and its subscribers notice it. The first
// successful connect of a client that has seen no failure is not a return and is not told.
// `where` is the server's address; with sentinels the master's that was lost or found (its
// name while the sentinels have named none).
using RedisOnLinkChange = std::function<void(bool up, const Error& why, const std::string& where)>;

// Where and how to connect; shared by a client and the subscribers it creates.
struct RedisEndpoint;

class RedisSubscriber;

// Messages a subscription holds for a reader that has fallen behind.
inline constexpr size_t kRedisSubscriberQueueLimit = 10000;

// Safe for use from many threads at once: each command takes an idle connection (or makes
// one) and gives it back, so no thread waits on another's exchange.
class RedisClient {
 public:
  // `addr` is "host:port"; db 0 means no SELECT, an empty password no AUTH. Nothing is
  // connected here.
  RedisClient(std::string addr, int db, std::string password, RedisOnConnect onConnect = {},
              RedisTiming timing = {}, RedisOnLinkChange onLinkChange = {});
  // The master the sentinels name, `password` and `db` as above for it. The sentinels are
  // asked at once, on a thread of the client's; connections are still made on first use.
  RedisClient(RedisSentinelSet sentinels, int db, std::string password,
              RedisOnConnect onConnect = {}, RedisTiming timing = {},
              RedisOnLinkChange onLinkChange = {});
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Any command. An error reply of the server comes back as the reply and as the error.
  std::pair<RedisReply, Error> command(const std::vector<std::string>& args);
  // Sends all commands in one round trip; one reply each, in order. The error is set only
  // when the exchange itself failed; error replies of single commands are in their reply.
  std::pair<std::vector<RedisReply>, Error> pipeline(
      const std::vector<std::vector<std::string>>& commands);

  Error set(const std::string& key, const std::string& value);
  Error setEx(const std::string& key, const std::string& value, std::chrono::seconds ttl);
  std::pair<long long, Error> incrBy(const std::string& key, long long increment);
  std::pair<std::vector<std::string>, Error> smembers(const std::string& key);
  std::pair<long long, Error> sadd(const std::string& key, const std::vector<std::string>& members);
  // One entry per key, empty when the key has no text value.
  std::pair<std::vector<std::optional<std::string>>, Error> mget(
      const std::vector<std::string>& keys);
  // The number of subscribers that received the message.
  std::pair<long long, Error> publish(const std::string& channel, const std::string& payload);

  // A subscription on its own connection, with the same address, credentials and callback.
  std::unique_ptr<RedisSubscriber> subscribe(std::vector<std::string> channels,
                                             size_t queueLimit = kRedisSubscriberQueueLimit);

  // TCP connects tried so far (successful or not), to observe the back-off.
  uint64_t connectAttempts() const { return attempts_.load(); }
  // The server commands go to: the address, or the master the sentinels last named (empty
  // while they have named none).
  std::string masterAddr() const;

 private:
  struct Conn;
  std::pair<std::unique_ptr<Conn>, Error> acquire();
  void release(std::unique_ptr<Conn> conn);
  void drop(std::unique_ptr<Conn> conn);

  std::shared_ptr<const RedisEndpoint> endpoint_;
  std::atomic<uint64_t> attempts_{0};
  std::mutex mu_;  // guards the fields below, never held during network i/o
  std::vector<std::unique_ptr<Conn>> idle_;
  uint64_t generation_ = 0;  // bumped on a drop, so connections out at that time are retired
  std::chrono::steady_clock::time_point retryAt_{};
  uint64_t backOffEpoch_ = 0;   // the link's epoch when the back-off began
  uint64_t backOffMaster_ = 0;  // the master's version then, with sentinels
};

// Holds a subscription for as long as it lives: a thread of its own reads the connection,
// queues the messages, and after a loss waits out the back-off, connects and subscribes
// again. Messages published while it is disconnected are lost, as Redis does not keep them.
class RedisSubscriber {
 public:
  // At most `queueLimit` messages wait for the reader; beyond that the oldest are dropped
  // (and counted), so a stuck reader cannot take all memory.
  RedisSubscriber(std::shared_ptr<const RedisEndpoint> endpoint, std::vector<std::string> channels,
                  size_t queueLimit = kRedisSubscriberQueueLimit);
  ~RedisSubscriber();  // stops
  RedisSubscriber(const RedisSubscriber&) = delete;
  RedisSubscriber& operator=(const RedisSubscriber&) = delete;

  // The next message in arrival order; waits for it. Empty once stopped.
  std::optional<RedisMessage> next();
  // As next(), but also empty when nothing arrived within `timeout`.
  std::optional<RedisMessage> next(std::chrono::milliseconds timeout);
  // Ends the subscription and wakes a waiting next(); returns once the thread has ended.
  void stop();
  // Messages dropped since the last call because the reader fell too far behind.
  uint64_t takeDropped();

 private:
  void run();
  Error listen(void* context, uint64_t& epoch, const std::string& where, uint64_t masterVersion);
  void pause(std::chrono::milliseconds d);

  std::shared_ptr<const RedisEndpoint> endpoint_;
  std::vector<std::string> channels_;
  int wake_[2] = {-1, -1};  // a pipe that interrupts the reader's wait on the socket
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<RedisMessage> queue_;
  const size_t queueLimit_;
  uint64_t dropped_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tovrik
