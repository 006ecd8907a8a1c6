// The event log: who did what and whether it worked. Control commands from HTTP and Redis
// with their outcome, the controller's starts and stops, configuration errors found at
// start, alarms acknowledged. The last events stay in memory; every event is also handed to
// a sink (the database writer).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/timefmt.h"

namespace tovrik {

struct Event {
  int64_t t = 0;       // unix seconds
  std::string source;  // client address, "redis", or "tovrik" for the controller itself
  std::string gl, sb;  // boiler and inverter codes where they apply, else empty
  std::string action;  // "start", "stop", "sdpl", "sxpl", "xxpl", "ack", "config", ...
  std::string value;   // the command's value, empty when it has none
  std::string result;  // "ok" or the error text the reply carried
};

// The result text of an event: "ok" when the operation succeeded.
inline constexpr const char* kEventOk = "ok";

// The events' source for what the controller does by itself.
inline constexpr const char* kEventSourceSelf = "tovrik";
// The source of commands that arrive on the Redis control channel.
inline constexpr const char* kEventSourceRedis = "redis";

class EventLog {
 public:
  // At most this many events answer one query.
  static constexpr size_t kMaxEvents = 1000;

  using Sink = std::function<void(const Event&)>;
  void setSink(Sink sink);

  // Records `e` (its time set from `at`).
  void record(Event e, WallTime at = systemNow());

  // Events with from <= t <= to (and of boiler `gl` when not empty), newest first, at most
  // kMaxEvents, from what memory holds.
  std::vector<Event> query(int64_t from, int64_t to, const std::string& gl) const;

 private:
  mutable std::mutex mu_;
  std::deque<Event> events_;  // oldest first, at most kMaxEvents
  Sink sink_;
};

}  // namespace tovrik
