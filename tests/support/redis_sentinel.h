// A real Sentinel set-up for tests: a primary redis-server, its replica and three
// redis-sentinel processes watching them, all on free loopback ports, with a short
// down-after time and failover time-out so that a failover is over within seconds. The
// sentinels may be started later than the servers, on ports chosen at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/redis_server.h"
#include "support/tempdir.h"

namespace tovrik::test {

class SentinelSetup {
 public:
  // The name the sentinels monitor the primary under.
  static constexpr const char* kMaster = "plant";

  // Starts the primary and the replica and waits until the replica is in sync; with
  // `startSentinels`, also the sentinels (see startSentinels). Throws when it cannot.
  explicit SentinelSetup(bool startSentinels = true);
  ~SentinelSetup();
  SentinelSetup(const SentinelSetup&) = delete;
  SentinelSetup& operator=(const SentinelSetup&) = delete;

  RedisServer& primary() { return *primary_; }
  RedisServer& replica() { return *replica_; }
  // "127.0.0.1:p1,127.0.0.1:p2,127.0.0.1:p3", as the configuration key takes it.
  std::string sentinelList() const;
  const std::vector<int>& sentinelPorts() const { return ports_; }

  // Starts the three sentinels on their ports and waits until each knows the other two and
  // the replica, so that they can agree on a failover. Throws when they do not.
  void startSentinels();

  // The master's address as sentinel `i` names it ("host:port"), empty when it names none
  // or does not answer.
  std::string masterNamedBy(size_t i) const;
  // Waits until every sentinel names `addr` as the master; false at the deadline.
  bool waitMasterIs(const std::string& addr,
                    std::chrono::milliseconds deadline = std::chrono::seconds(60)) const;

 private:
  TempDir dir_;
  std::unique_ptr<RedisServer> primary_, replica_;
  std::vector<int> ports_;
  std::vector<std::unique_ptr<BackgroundProcess>> sentinels_;
};

}  // namespace tovrik::test
