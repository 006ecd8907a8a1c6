// The services' tally.
#include "services/service_counters.h"

#include <algorithm>
#include <array>

namespace tovrik {

namespace {

// The actions of the control route and the control channel, by their journal names.
constexpr std::array<const char*, 5> kKnownActions = {"sdpl", "sxpl", "xxpl", "start", "stop"};

}  // namespace

// Counts an outage only on the change from reachable to lost: exchange returns the former state,
// so repeated calls with false add nothing. The calls false, false, true, false make two outages.
void ServiceCounters::RedisLinkChanged(bool up) {
  if (!up && !redisLost_.exchange(true)) redisOutages_.fetch_add(1, std::memory_order_relaxed);
  if (up) redisLost_.store(false);
}

// A started client counts as up until a loss is reported.
bool ServiceCounters::RedisUp() const {
  return redisStarted_.load(std::memory_order_relaxed) && !redisLost_.load();
}

// The class is the status's first digit, 404 giving 4; the clamp puts odd codes such as 0 or 700
// into 1 and 5, which bounds the map.
void ServiceCounters::HttpReply(const std::string& route, int status) {
  std::lock_guard lock(mu_);
  ++http_[{route, std::clamp(status / 100, 1, 5)}];
}

// Copies under the lock, so the caller formats without holding up requests.
std::vector<ServiceCounters::HttpCount> ServiceCounters::HttpCounts() const {
  std::vector<HttpCount> out;
  std::lock_guard lock(mu_);
  out.reserve(http_.size());
  for (const auto& [key, n] : http_)
    out.push_back({key.first, std::to_string(key.second) + "xx", n});
  return out;
}

void ServiceCounters::Command(const std::string& source, const std::string& action,
                              const char* result) {
  const auto known = std::find(kKnownActions.begin(), kKnownActions.end(), action);
  // Unknown actions share one entry, so arbitrary texts cannot grow the map.
  const std::string counted = known == kKnownActions.end() ? "other" : *known;
  std::lock_guard lock(mu_);
  ++commands_[{source == "redis" ? "redis" : "http", counted, result}];
}

std::vector<ServiceCounters::CommandCount> ServiceCounters::CommandCounts() const {
  std::vector<CommandCount> out;
  std::lock_guard lock(mu_);
  out.reserve(commands_.size());
  for (const auto& [key, n] : commands_)
    out.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key), n});
  return out;
}

}  // namespace tovrik
