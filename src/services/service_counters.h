// The services' tally for the metrics: Redis up or down and its outages, HTTP requests by
// route and status class, control commands by source, action and result. Label values come
// only from fixed sets (the route table, the known actions), never from what a client sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace tovrik {

class ServiceCounters {
 public:
  // ---- Redis ------------------------------------------------------------------------------
  // The process's client exists (the master created it).
  void RedisStarted() { redisStarted_.store(true, std::memory_order_relaxed); }
  // Told once per outage and once per return.
  void RedisLinkChanged(bool up);
  bool RedisUp() const;
  uint64_t RedisOutages() const { return redisOutages_.load(std::memory_order_relaxed); }

  // ---- HTTP -------------------------------------------------------------------------------
  // `route`: a pattern of the route table, or "other".
  void HttpReply(const std::string& route, int status);
  struct HttpCount {
    std::string route, statusClass;  // "2xx" …
    uint64_t n = 0;
  };
  std::vector<HttpCount> HttpCounts() const;

  // ---- control commands -------------------------------------------------------------------
  // `source`: "http" or "redis"; `action` is mapped onto the known actions ("other" else);
  // `result`: "ok", "failed" or "refused".
  void Command(const std::string& source, const std::string& action, const char* result);
  struct CommandCount {
    std::string source, action, result;
    uint64_t n = 0;
  };
  std::vector<CommandCount> CommandCounts() const;

 private:
  std::atomic<bool> redisStarted_{false}, redisLost_{false};
  std::atomic<uint64_t> redisOutages_{0};
  mutable std::mutex mu_;
  std::map<std::pair<std::string, int>, uint64_t> http_;  // route, status / 100
  std::map<std::tuple<std::string, std::string, std::string>, uint64_t> commands_;
};

}  // namespace tovrik
