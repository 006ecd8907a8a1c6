// The recording stand-in for Redis of the model tests.
#include "support/recording_publisher.h"

namespace tovrik::test {

// Records the batch under one lock, so a reader sees all of it or nothing. A key set twice keeps
// only its last value in `values_` but appears twice in `order_`.
void RecordingPublisher::setAll(const KeyValues& kvs, std::chrono::seconds ttl) {
  std::lock_guard g(mu_);
  for (const auto& [k, v] : kvs) {
    values_[k] = Value{v, ttl};
    order_.push_back(k);
  }
}

std::optional<int64_t> RecordingPublisher::setAllAndIncrBy(const KeyValues& kvs,
                                                           std::chrono::seconds ttl,
                                                           const std::string& counter, int64_t by) {
  // setAll() takes the lock itself, so it runs before this method does. The values stay recorded
  // even when the increment is made to fail.
  setAll(kvs, ttl);
  std::lock_guard g(mu_);
  if (failIncrements) return std::nullopt;
  // A counter not seen before starts at 0, so a first increment by 5 returns 5.
  return counters_[counter] += by;
}

std::optional<RecordingPublisher::Value> RecordingPublisher::get(const std::string& key) const {
  std::lock_guard g(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::string RecordingPublisher::text(const std::string& key) const {
  // get() does the locking and returns a copy, so none is needed here.
  auto v = get(key);
  return v ? v->text : "(nil)";
}

std::vector<std::string> RecordingPublisher::keysSet() const {
  std::lock_guard g(mu_);
  return order_;
}

int64_t RecordingPublisher::counter(const std::string& key) const {
  std::lock_guard g(mu_);
  // Uses find, so asking for an unknown counter gives 0 without creating it.
  auto it = counters_.find(key);
  return it == counters_.end() ? 0 : it->second;
}

}  // namespace tovrik::test
