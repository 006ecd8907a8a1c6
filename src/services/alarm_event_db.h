// Alarms and events in the controller's database file: the tables "alarm" and "event"
// beside the historian's, on a connection of their own, what a restart takes back, and the
// history queries of the routes.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/sqlite_db.h"
#include "services/alarm_store.h"
#include "services/event_log.h"

namespace tovrik {

// Every alarm up to `lastId` not yet acknowledged is acknowledged: the part of "acknowledge
// all" that reaches alarms older than those the store holds.
struct AlarmAckAll {
  int64_t lastId = 0;
  int64_t acked = 0;
  std::string by;
};

// One write of the queue: an alarm as it now stands, an event, or an acknowledge-all.
using AlarmEventWrite = std::variant<Alarm, Event, AlarmAckAll>;

class AlarmEventDb {
 public:
  // Opens `path` and creates the tables that are missing. A damaged file is moved aside as
  // SqliteDb::open does; `opened` says so.
  Error open(const std::string& path, SqliteOpened* opened = nullptr);
  bool isOpen() const;
  void close();

  // The batch in one transaction; nothing of it is kept when it fails. An alarm written
  // again keeps what it had: a clear or an acknowledgement is never undone by a write that
  // arrives after it.
  Error write(const std::vector<AlarmEventWrite>& batch);

  // What a restart takes back: the alarms still active or not acknowledged, and the last
  // `recent` cleared ones; and the highest id given.
  struct Kept {
    std::vector<Alarm> alarms;
    int64_t lastId = 0;
  };
  std::pair<Kept, Error> kept(size_t recent);

  // Alarms that were active at some time within [from, to], newest first, at most `limit`.
  std::pair<std::vector<Alarm>, Error> alarms(int64_t from, int64_t to, size_t limit);
  // Events with from <= t <= to (of boiler `gl` when not empty), newest first, at most
  // `limit`.
  std::pair<std::vector<Event>, Error> events(int64_t from, int64_t to, const std::string& gl,
                                              size_t limit);

 private:
  std::pair<std::vector<Alarm>, Error> selectAlarms(const std::string& where,
                                                    const std::vector<int64_t>& args);
  mutable std::mutex mu_;  // one user of the connection at a time
  SqliteDb db_;
};

}  // namespace tovrik
