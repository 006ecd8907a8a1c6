// A Publisher that keeps what the model sends instead of talking to Redis: every SET in
// order, the last value and expiry of each key, and counters that INCRBY adds to.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "plant/redis_publish.h"

namespace tovrik::test {

class RecordingPublisher final : public Publisher {
 public:
  struct Value {
    std::string text;
    std::chrono::seconds ttl{0};  // kNoExpiry, or the expiry of the SET
    bool operator==(const Value&) const = default;
  };

  void setAll(const KeyValues& kvs, std::chrono::seconds ttl) override;
  std::optional<int64_t> setAllAndIncrBy(const KeyValues& kvs, std::chrono::seconds ttl,
                                         const std::string& counter, int64_t by) override;

  // The last SET of `key`, if any.
  std::optional<Value> get(const std::string& key) const;
  // The value text of `key`, or "(nil)" as redis-cli shows a missing key.
  std::string text(const std::string& key) const;
  // Every key SET, in order, repeats included.
  std::vector<std::string> keysSet() const;
  int64_t counter(const std::string& key) const;

  // While set, INCRBY fails as it does with Redis gone (SETs are still recorded).
  std::atomic<bool> failIncrements{false};

 private:
  mutable std::mutex mu_;
  std::map<std::string, Value> values_;
  std::vector<std::string> order_;
  std::map<std::string, int64_t> counters_;
};

}  // namespace tovrik::test
