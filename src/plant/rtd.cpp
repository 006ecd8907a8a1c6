// The real-time store and its cached JSON dump.
#include "plant/rtd.h"

#include "platform/json_text.h"

namespace tovrik {

Rtd::Rtd() : lck(std::make_shared<std::shared_mutex>()) {}

std::optional<RtdValue> Rtd::Get(const std::string& key) const {
  std::shared_lock lock(*lck);
  auto it = dats.find(key);
  if (it == dats.end()) return std::nullopt;
  return it->second;
}

Rtd& Rtd::Set(std::string key, RtdValue value) {
  std::unique_lock lock(*lck);
  auto [it, inserted] = dats.try_emplace(std::move(key), std::move(value));
  if (!inserted) {
    // Rewriting the same value (the common case for slow-moving plant values) keeps the
    // cached dump valid. Variant equality compares the kind first.
    if (it->second == value) return *this;
    it->second = std::move(value);
  }
  ++version_;
  return *this;
}

size_t Rtd::size() const {
  std::shared_lock lock(*lck);
  return dats.size();
}

std::vector<std::pair<std::string, double>> Rtd::Numbers(std::string_view prefix) const {
  std::vector<std::pair<std::string, double>> out;
  std::shared_lock lock(*lck);
  for (auto it = dats.lower_bound(prefix); it != dats.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    if (const auto* i = std::get_if<int32_t>(&it->second)) {
      out.emplace_back(it->first, *i);
    } else if (const auto* l = std::get_if<int64_t>(&it->second)) {
      out.emplace_back(it->first, static_cast<double>(*l));
    }
  }
  return out;
}

std::shared_ptr<const std::string> Rtd::encodeLocked() const {
  auto text = std::make_shared<std::string>();
  text->reserve(32 * dats.size() + 2);
  appendJsonObject(*text, dats, [](JsonWriter& w, const RtdValue& v) { w.value(v); });
  return text;
}

std::shared_ptr<const std::string> Rtd::StringJsonShared() const {
  std::shared_lock lock(*lck);
  {
    std::lock_guard c(cacheMu_);
    if (cache_ && cacheVersion_ == version_) return cache_;
  }
  // version_ cannot move while the shared lock is held, so the text made here is exactly
  // the version recorded with it.
  auto text = encodeLocked();
  std::lock_guard c(cacheMu_);
  cache_ = text;
  cacheVersion_ = version_;
  return text;
}

std::string Rtd::StringJson() const {
  return *StringJsonShared();
}

}  // namespace tovrik
