// Limit alarms: range texts and the delayed watch over fixed-read values.
#include "services/alarm_limits.h"

#include <charconv>
#include <cmath>

#include "platform/text.h"
#include "services/alarm_store.h"

namespace tovrik {

namespace {

// A plain decimal number ("-12", "3.5"), nothing around it.
std::optional<double> parseBound(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v))
    return std::nullopt;
  return v;
}

std::string boundText(double v) {
  std::string s = sprintf("%.6g", v);
  return s;
}

// "l1_glgs_wd" -> "l1": the boiler code a store key begins with, or empty.
std::string boilerOfKey(const std::string& key) {
  const size_t end = key.find('_');
  if (end == std::string::npos || end < 2 || key[0] != 'l') return "";
  for (size_t i = 1; i < end; ++i)
    if (key[i] < '0' || key[i] > '9') return "";
  return key.substr(0, end);
}

}  // namespace

std::optional<AlarmLimit> AlarmLimit::Parse(const std::string& text) {
  const size_t dots = text.find("..");
  if (dots == std::string::npos) return std::nullopt;
  const std::string_view lowText = trimBlanks(std::string_view(text).substr(0, dots));
  const std::string_view highText = trimBlanks(std::string_view(text).substr(dots + 2));
  AlarmLimit limit;
  if (!lowText.empty() && !(limit.low = parseBound(lowText))) return std::nullopt;
  if (!highText.empty() && !(limit.high = parseBound(highText))) return std::nullopt;
  if (!limit.low && !limit.high) return std::nullopt;
  if (limit.low && limit.high && *limit.low > *limit.high) return std::nullopt;
  return limit;
}

LimitWatch::LimitWatch(AlarmStore& store, AlarmSettings settings)
    : store_(store), settings_(std::move(settings)) {}

void LimitWatch::values(const DatMap& dats, WallTime at) {
  if (settings_.limits.empty()) return;
  for (const auto& [key, v] : dats) {
    if (const auto* i = std::get_if<int32_t>(&v)) value(key, *i, at);
  }
}

std::string LimitWatch::alarmText(const std::string& key, const AlarmLimit& limit, double v) const {
  if (limit.high && v > *limit.high)
    return sprintf("%s 高于上限%s: %s", key, boundText(*limit.high), boundText(v));
  return sprintf("%s 低于下限%s: %s", key, boundText(limit.low.value_or(v)), boundText(v));
}

void LimitWatch::value(const std::string& key, double v, WallTime at) {
  auto limit = settings_.limits.find(key);
  if (limit == settings_.limits.end()) return;
  const bool outside = !limit->second.admits(v);
  bool raise = false, clear = false;
  bool known;
  {
    std::lock_guard g(mu_);
    known = states_[key].known;
  }
  // An alarm kept from before a restart stands until the value has been inside again for
  // the delay. The store is asked once per key, outside this watch's lock.
  const bool kept = !known && store_.isActive("limit", key);
  {
    std::lock_guard g(mu_);
    State& st = states_[key];
    if (!st.known) {
      st.alarmed = kept;
      st.known = true;
    }
    if (outside == st.alarmed) {
      st.turnedAt.reset();
      return;
    }
    if (!st.turnedAt) st.turnedAt = at;
    // A clock set back restarts the wait rather than leave it waiting for the lost time.
    if (at < *st.turnedAt) st.turnedAt = at;
    if (at - *st.turnedAt < settings_.delay) return;
    st.alarmed = outside;
    st.turnedAt.reset();
    (outside ? raise : clear) = true;
  }
  if (raise) {
    store_.raise({"limit", key, boilerOfKey(key), "", alarmText(key, limit->second, v), v}, at);
  } else if (clear) {
    store_.clear("limit", key, at);
  }
}

}  // namespace tovrik
