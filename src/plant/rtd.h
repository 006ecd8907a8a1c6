// The real-time store: every live value of the plant under its text key, guarded by one
// reader-writer lock, with the JSON dump that the HTTP data route and the minute data file
// show. Also the per-item counters of no-value markers used by the reply decoder.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tovrik {

// The four kinds a live value can have; the writer decides the kind.
using RtdValue = std::variant<int32_t, int64_t, std::string, bool>;

class Rtd {
 public:
  Rtd();
  Rtd(const Rtd&) = delete;
  Rtd& operator=(const Rtd&) = delete;

  // The value under `key`, or nothing when the key was never written.
  std::optional<RtdValue> Get(const std::string& key) const;
  // Stores or replaces (value and kind) the entry; returns this store.
  Rtd& Set(std::string key, RtdValue value);

  // The whole store as one compact JSON object, members in byte order of their keys.
  std::string StringJson() const;
  // The same text without copying it: the dump is cached and shared until the next Set
  // that changes a value, so repeated readers of an unchanged store pay nothing.
  std::shared_ptr<const std::string> StringJsonShared() const;

  size_t size() const;

  // The numeric entries (whole numbers of either width) whose keys begin with `prefix`, in
  // key order; a copy, so the caller formats them without holding the store.
  std::vector<std::pair<std::string, double>> Numbers(std::string_view prefix = {}) const;

 private:
  std::shared_ptr<const std::string> encodeLocked() const;

  // std::less on std::string orders by unsigned bytes, which is the dump's order.
  std::map<std::string, RtdValue, std::less<>> dats;
  std::shared_ptr<std::shared_mutex> lck;
  uint64_t version_ = 0;  // bumped under the exclusive lock by every change

  // The last dump and the version it shows. Filled by readers holding the shared lock,
  // hence a lock of its own.
  mutable std::mutex cacheMu_;
  mutable std::shared_ptr<const std::string> cache_;
  mutable uint64_t cacheVersion_ = UINT64_MAX;
};

}  // namespace tovrik
