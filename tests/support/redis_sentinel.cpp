// The Sentinel fixture. Sentinels find each other through the primary's hello channel and
// the replica through the primary's INFO; a failover needs a quorum of two that know both,
// so the fixture waits for that before it hands the set-up to a test.
#include "support/redis_sentinel.h"

#include <stdexcept>

#include "support/checks.h"
#include "support/ports.h"

namespace tovrik::test {
namespace {

constexpr auto kReadyDeadline = std::chrono::seconds(60);
constexpr int kSentinels = 3;

std::string sentinelBinary() {
  std::string path = findProgram("redis-sentinel");
  if (path.empty())
    throw std::runtime_error("redis-sentinel not found (scripts/deps.sh installs it)");
  return path;
}

// The sentinel's reply, or empty text when it does not answer.
std::string ask(int port, const std::vector<std::string>& args) {
  try {
    return runOn(port, "", 0, args);
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

SentinelSetup::SentinelSetup(bool startNow) {
  primary_ = std::make_unique<RedisServer>();
  replica_ = std::make_unique<RedisServer>("", primary_->port());
  auto inSync = [&] {
    return replica_->run({"INFO", "replication"}).find("master_link_status:up") !=
           std::string::npos;
  };
  if (!waitFor(inSync, kReadyDeadline))
    throw std::runtime_error("sentinel fixture: the replica did not sync");
  for (int i = 0; i < kSentinels; ++i) ports_.push_back(freePort());
  if (startNow) startSentinels();
}

SentinelSetup::~SentinelSetup() {
  sentinels_.clear();  // before the servers they watch
}

std::string SentinelSetup::sentinelList() const {
  std::string list;
  for (int port : ports_) list += (list.empty() ? "" : ",") + ("127.0.0.1:" + std::to_string(port));
  return list;
}

void SentinelSetup::startSentinels() {
  const std::string m = kMaster;
  for (int port : ports_) {
    const std::string name = "sentinel-" + std::to_string(port);
    const std::string primary = "127.0.0.1 " + std::to_string(primary_->port());
    const std::string replica = "127.0.0.1 " + std::to_string(replica_->port());
    std::string text = "port " + std::to_string(port) + "\n";
    text += "bind 127.0.0.1\ndaemonize no\n";
    text += "dir " + dir_.path() + "\nlogfile " + dir_.file(name + ".log") + "\n";
    text += "sentinel monitor " + m + " " + primary + " 2\n";
    // Known at once, not only at the sentinel's next look at the primary 10 s later.
    text += "sentinel known-replica " + m + " " + replica + "\n";
    text += "sentinel down-after-milliseconds " + m + " 1000\n";
    text += "sentinel failover-timeout " + m + " 3000\n";
    // A sentinel rewrites its configuration file as it learns, so each has its own.
    const std::string conf = dir_.write(name + ".conf", text);
    sentinels_.push_back(
        std::make_unique<BackgroundProcess>(sentinelBinary(), std::vector<std::string>{conf}));
  }
  auto ready = [&] {
    for (int port : ports_) {
      if (countOf(ask(port, {"SENTINEL", "SENTINELS", m}), "flags sentinel ") != kSentinels - 1)
        return false;
      if (ask(port, {"SENTINEL", "REPLICAS", m}).find("master-link-status ok") == std::string::npos)
        return false;
    }
    return true;
  };
  if (!waitFor(ready, kReadyDeadline))
    throw std::runtime_error("sentinel fixture: the sentinels did not find each other");
}

std::string SentinelSetup::masterNamedBy(size_t i) const {
  std::string reply = ask(ports_.at(i), {"SENTINEL", "get-master-addr-by-name", kMaster});
  // "[127.0.0.1 6380]"
  if (reply.size() < 2 || reply.front() != '[' || reply.back() != ']') return "";
  reply = reply.substr(1, reply.size() - 2);
  size_t space = reply.find(' ');
  if (space == std::string::npos) return "";
  return reply.substr(0, space) + ":" + reply.substr(space + 1);
}

bool SentinelSetup::waitMasterIs(const std::string& addr,
                                 std::chrono::milliseconds deadline) const {
  return waitFor(
      [&] {
        for (size_t i = 0; i < ports_.size(); ++i)
          if (masterNamedBy(i) != addr) return false;
        return true;
      },
      deadline);
}

}  // namespace tovrik::test
