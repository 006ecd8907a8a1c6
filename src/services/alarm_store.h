// Latched alarms in memory: the active ones by kind and key, the last cleared ones, ids,
// acknowledgements. A condition that is already active raises nothing new, so a source may
// report it at every read. Every change is handed to one observer (the error log, the
// database, Redis), outside the store's lock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/timefmt.h"

namespace tovrik {

// One alarm as the operators see it; times are whole unix seconds.
struct Alarm {
  int64_t id = 0;
  std::string kind;             // "limit", "comm", "serial", "bpq", "redis", "file", "ctrl"
  std::string key;              // what it is about within its kind: a value key, a boiler, a file
  std::string gl, sb;           // boiler and inverter codes where they apply, else empty
  std::string text;             // for the operator, in Chinese
  std::optional<double> value;  // the value that raised it
  int64_t raised = 0;
  std::optional<int64_t> cleared;  // none while active
  std::optional<int64_t> acked;
  std::string acked_by;  // client address

  bool active() const { return !cleared; }
};

// What a source reports when a condition holds.
struct AlarmCondition {
  std::string kind, key, gl, sb, text;
  std::optional<double> value;
};

enum class AlarmChange { kRaised, kCleared, kAcked };
// "raise", "clear", "ack".
const char* alarmChangeName(AlarmChange change);

class AlarmStore {
 public:
  // How many cleared alarms the store keeps for the operators' list.
  static constexpr size_t kRecentCleared = 200;

  using Observer = std::function<void(const Alarm&, AlarmChange)>;
  void setObserver(Observer observer);

  // Takes what the database kept: alarms still active or not yet acknowledged, the last
  // cleared ones, and the highest id given so far. Replaces what the store held.
  void restore(const std::vector<Alarm>& kept, int64_t lastId);

  // Raises the alarm unless one of the same kind and key is active; its id either way.
  int64_t raise(const AlarmCondition& c, WallTime at);
  // Clears the active alarm of that kind and key; false when there was none.
  bool clear(const std::string& kind, const std::string& key, WallTime at);
  bool isActive(const std::string& kind, const std::string& key) const;

  enum class AckResult { kAcked, kAlreadyAcked, kNoSuchAlarm };
  // Acknowledges alarm `id` (active or among the recent ones) for `by`.
  AckResult ack(int64_t id, const std::string& by, WallTime at, Alarm* acked = nullptr);
  // Acknowledges every alarm not yet acknowledged that the store holds; those acknowledged.
  // `lastId`, when given, receives the highest id given at that moment.
  std::vector<Alarm> ackAll(const std::string& by, WallTime at, int64_t* lastId = nullptr);

  // Active alarms and the recent cleared ones, each newest first.
  std::vector<Alarm> active() const;
  std::vector<Alarm> recent() const;

 private:
  static std::string slot(const std::string& kind, const std::string& key) {
    return kind + '\n' + key;
  }
  void tell(const std::vector<std::pair<Alarm, AlarmChange>>& changes) const;

  mutable std::mutex mu_;
  int64_t lastId_ = 0;
  std::map<std::string, Alarm> active_;  // by slot()
  std::deque<Alarm> recent_;             // cleared, newest first
  Observer observer_;
};

}  // namespace tovrik
