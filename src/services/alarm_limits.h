// Limit alarms on live values: the range of a value as the section "alarm" writes it
// ("300..950", "..950", "300.."), and the watch that raises an alarm once a value has stayed
// outside its range for the delay and clears it once it has stayed inside as long.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "plant/reply_decoder.h"
#include "platform/timefmt.h"

namespace tovrik {

class AlarmStore;

// A value's allowed range in store units; a side left out is no bound.
struct AlarmLimit {
  std::optional<double> low, high;
  bool operator==(const AlarmLimit&) const = default;
  // "300..950", "..950", "300..": nullopt when the text is not of that form, has no bound at
  // all, or its low bound lies above its high one.
  static std::optional<AlarmLimit> Parse(const std::string& text);
  bool admits(double v) const { return (!low || v >= *low) && (!high || v <= *high); }
};

// The section "alarm": the delay and one range per live-value key.
struct AlarmSettings {
  static constexpr std::chrono::seconds kDefaultDelay{10};
  std::chrono::seconds delay = kDefaultDelay;
  std::map<std::string, AlarmLimit> limits;  // by live-value key
};

// Watches the values of fixed reads against their ranges. Cheap on the polling path: a map
// lookup per decoded value, and work only for the keys that have a range.
class LimitWatch {
 public:
  LimitWatch(AlarmStore& store, AlarmSettings settings);

  // Every numeric value of one decoded reply at time `at`; texts (the no-value markers) leave
  // a key's state as it was.
  void values(const DatMap& dats, WallTime at);
  void value(const std::string& key, double v, WallTime at);

  const AlarmSettings& settings() const { return settings_; }

 private:
  struct State {
    bool known = false;    // alarmed has been taken from the store
    bool alarmed = false;  // an alarm of this key is active
    // Since when the value has been on the other side than `alarmed` says; none while it
    // agrees.
    std::optional<WallTime> turnedAt;
  };
  std::string alarmText(const std::string& key, const AlarmLimit& limit, double v) const;

  AlarmStore& store_;
  const AlarmSettings settings_;
  std::mutex mu_;
  std::map<std::string, State> states_;
};

}  // namespace tovrik
