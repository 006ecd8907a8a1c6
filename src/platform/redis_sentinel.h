// Finding the Redis master through Sentinel. A watcher asks the sentinels which server is the
// master of a name, listens on one of them for "+switch-master", and asks again when a
// connection to the master fails or every few seconds anyway, so that a failover moves the
// client and its subscribers to the new master within moments of the sentinels' switch.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"

namespace tovrik {

// The Redis connection settings: address, database, password.
struct RedisSettings {
  std::string addr;
  int db = 0;
  std::string pass;
  bool operator==(const RedisSettings&) const = default;
};

// The sentinels that watch one master, and how to talk to them.
struct RedisSentinelSet {
  std::vector<std::string> addrs;  // "host:port" of every sentinel, asked in this order
  std::string master;              // the name the sentinels monitor the master under
  std::string password;            // AUTH towards the sentinels; empty: none
  bool operator==(const RedisSentinelSet&) const = default;
};

// Without news the sentinels are asked again this often, so a missed "+switch-master" (the
// sentinel listened to was cut off from the others) costs at most this long.
inline constexpr std::chrono::milliseconds kSentinelRecheck{5000};
// Asked no more often than this, however many connections fail meanwhile.
inline constexpr std::chrono::milliseconds kSentinelMinGap{250};
// After no sentinel answered, the next round of tries begins this much later.
inline constexpr std::chrono::milliseconds kSentinelRetry{1000};

// The master as the sentinels last named it. Safe for use from many threads; a thread of its
// own does all the talking to the sentinels, so no caller ever waits on one (beyond the first
// round, see current()).
class RedisMasterLocator {
 public:
  struct Master {
    std::string addr;      // "host:port"; empty while no sentinel has named one
    uint64_t version = 0;  // changes whenever addr does
    Error why;             // with an empty addr: why none is known
  };

  // Starts asking at once. `connect` and `command` bound every exchange with a sentinel.
  RedisMasterLocator(RedisSentinelSet set, std::chrono::milliseconds connect,
                     std::chrono::milliseconds command);
  ~RedisMasterLocator();  // stops the thread
  RedisMasterLocator(const RedisMasterLocator&) = delete;
  RedisMasterLocator& operator=(const RedisMasterLocator&) = delete;

  // The master now. Until the first round of asking has ended, waits up to `firstRound` for
  // it, so that the first connections of a starting process do not fail for want of an
  // answer that is a few milliseconds away.
  Master current(std::chrono::milliseconds firstRound = std::chrono::milliseconds(0));
  // A connection to the master failed, or the server named is no master: asks the sentinels
  // again soon, on the locator's thread.
  void recheck();

  const RedisSentinelSet& sentinels() const { return set_; }

 private:
  void run();
  // Asks the sentinels in turn, from `first` on; the one that answered stays connected in
  // `listenOn` (an owned redisContext) and its index is returned; -1 when none did.
  int ask(size_t first, void*& listenOn);
  // Listens for "+switch-master" on `context` until a recheck is due or asked for, the
  // connection fails, or the locator stops.
  void listen(void* context);
  void name(const std::string& addr);
  void noneAnswered(const Error& why);
  bool pause(std::chrono::steady_clock::time_point until);  // false: stopping

  const RedisSentinelSet set_;
  const std::chrono::milliseconds connect_, command_;
  int wake_[2] = {-1, -1};  // interrupts the wait on the sentinel's socket
  std::mutex mu_;
  std::condition_variable cv_;
  Master master_;
  bool firstRoundDone_ = false;
  bool recheck_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tovrik
