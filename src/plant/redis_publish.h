// Publishing live values to Redis as the boiler model does it: plain SETs, with or without an
// expiry, behind a small Publisher seam so that the model can be run without a Redis server.
// RedisPublisher sends on a client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plant/reply_decoder.h"
#include "plant/rtd.h"

namespace tovrik {

class RedisClient;

// Settings (set frequency, limits) stay in Redis until written again.
inline constexpr std::chrono::seconds kNoExpiry{0};
// Status flags expire in Redis so a silent board leaves no stale state behind.
inline constexpr std::chrono::seconds kStatusKeyTtl{60};
// Every value of a decoded reply expires a minute after its last write.
inline constexpr std::chrono::seconds kRtdExpiry{60};

// The wire texts of values published to Redis.
inline std::string redisText(bool b) {
  return b ? "1" : "0";
}
inline std::string redisText(int v) {
  return std::to_string(v);
}

// A live value as Redis receives it: integers in decimal, booleans "1"/"0", text unchanged.
std::string RedisValueText(const RtdValue& value);
std::string RedisValueText(const DatValue& value);

using KeyValues = std::vector<std::pair<std::string, std::string>>;

class Publisher {
 public:
  virtual ~Publisher() = default;
  // SET key value for every pair, with EX `ttl` unless it is kNoExpiry, in one round trip.
  // Results are not examined: a value that did not arrive is written again on its next
  // update.
  virtual void setAll(const KeyValues& kvs, std::chrono::seconds ttl) = 0;
  // The same, then INCRBY `counter` by `by` in the same round trip: the counter's new value,
  // or nothing when the increment failed.
  virtual std::optional<int64_t> setAllAndIncrBy(const KeyValues& kvs, std::chrono::seconds ttl,
                                                 const std::string& counter, int64_t by) = 0;

  void set(const std::string& key, const std::string& value, std::chrono::seconds ttl) {
    setAll({{key, value}}, ttl);
  }
};

class RedisPublisher final : public Publisher {
 public:
  // `client` is asked for the client at every call; nothing is sent while it gives none.
  explicit RedisPublisher(std::function<std::shared_ptr<RedisClient>()> client);
  void setAll(const KeyValues& kvs, std::chrono::seconds ttl) override;
  std::optional<int64_t> setAllAndIncrBy(const KeyValues& kvs, std::chrono::seconds ttl,
                                         const std::string& counter, int64_t by) override;

 private:
  std::function<std::shared_ptr<RedisClient>()> client_;
};

// Every entry of one decoded reply as SET key value EX 60, in one round trip, so that a slow
// or absent Redis costs the bus one short wait, not one per value.
void UpdateGlRtd(Publisher& redis, const DatMap& dats);

}  // namespace tovrik
