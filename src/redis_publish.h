// Publishing single values of the boiler model to Redis: the wire texts of the values and
// plain SETs on the process's client, with or without expiry. Decoded replies go out through
// UpdateGlRtd (updata.h); these serve the inverter settings, flags and limits.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace tovrik
