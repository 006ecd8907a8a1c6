// Small pieces shared by the inverter operations of the boiler model: publishing a value
// to Redis in the system's encoding, and the refusal for an unknown device code.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace tovrik {

// Status flags expire in Redis so a silent board leaves no stale state behind.
inline constexpr std::chrono::seconds kStatusKeyTtl{60};

// The wire texts of values published to Redis.
inline std::string redisText(bool b) {
  return b ? "1" : "0";
}
inline std::string redisText(int v) {
  return std::to_string(v);
}

// SET key value (ttl 0: no expiry) on the process's client; results are not examined and
// nothing is sent while no client exists.
void redisPut(const std::string& key, const std::string& value, std::chrono::seconds ttl);
// The same for several keys, in one round trip.
void redisPutAll(const std::vector<std::pair<std::string, std::string>>& kvs,
                 std::chrono::seconds ttl);

// "无此设备:" followed by the requested code.
Error errNoSuchBpq(const std::string& sbdm);

}  // namespace tovrik
