// The controller's alarms and event log as one service: the sources that raise and clear
// alarms (limits, a board's communication, the serial port, inverter alarm bits, Redis,
// files, control commands), the event log of commands and of the controller's own life, and
// their database, which the service opens at start and writes through a queue drained by a
// task of its own. Without a database both work in memory.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "plant/plant_events.h"
#include "plant/reply_decoder.h"
#include "platform/error.h"
#include "platform/timefmt.h"
#include "services/alarm_event_db.h"
#include "services/alarm_event_writer.h"
#include "services/alarm_limits.h"
#include "services/alarm_store.h"
#include "services/event_log.h"

namespace tovrik {

class ServiceCounters;

// A configuration error found at load, as the event log keeps it: its whole text, and what
// is wrong and applies instead.
struct ConfigNote {
  std::string text, what;
};

class PlantAlarms final : public BoilerEvents {
 public:
  // Commands are counted by source, action and result in `counters` when given.
  explicit PlantAlarms(ServiceCounters* counters = nullptr);

  // Start-up, before any task runs: opens `dbFile` (empty: none) and takes back the alarms it
  // kept, sets the limits, sends every change to the error log, the database and Redis, and
  // records the start (with `version`) and the configuration errors in the event log. A
  // database that cannot be had is said in the error log; alarms and events then live in
  // memory only. `publish` sends a payload on "topic:alarm".
  void Start(const std::string& dbFile, AlarmSettings settings, const std::string& version,
             const std::vector<ConfigNote>& problems, AlarmEventWriter::Publish publish);
  // The writer task's body; at `stop` it records the stop and writes everything left.
  void RunWriter(std::stop_token stop);
  bool HasDb() const { return db_.isOpen(); }

  // ---- sources -------------------------------------------------------------------------
  // The sources the boilers and the master report to (BoilerEvents).
  void Values(const DatMap& dats, WallTime at) override;
  void CommLost(const std::string& gl, WallTime at) override;
  void CommBack(const std::string& gl, WallTime at) override;
  void SerialLost(const std::string& why, WallTime at) override;
  void SerialBack(WallTime at) override;
  void InverterWarning(const std::string& gl, const std::string& sb, bool warning,
                       WallTime at) override;
  // The Redis server became unreachable / is back.
  void RedisLost(const std::string& addr, const std::string& why, WallTime at = systemNow());
  void RedisBack(const std::string& addr, WallTime at = systemNow());
  // A file could not be written / was written again (WriteWatch).
  void FileFailed(const std::string& path, const std::string& why) override {
    FileFailed(path, why, systemNow());
  }
  void FileWritten(const std::string& path) override { FileWritten(path, systemNow()); }
  void FileFailed(const std::string& path, const std::string& why, WallTime at);
  void FileWritten(const std::string& path, WallTime at);

  // One control command from `source` (client address or "redis") that was carried out, and
  // its outcome: an event, and for a failure an alarm that stands until it is acknowledged.
  void Command(const std::string& source, const std::string& gl, const std::string& sb,
               const std::string& action, const std::string& value, const Error& outcome,
               WallTime at = systemNow());
  // A command refused before any operation (not allowed, a boiler or value that does not
  // exist), with the text it was refused with: an event only.
  void Refused(const std::string& source, const std::string& gl, const std::string& sb,
               const std::string& action, const std::string& value, const std::string& why,
               WallTime at = systemNow());

  // ---- the routes ----------------------------------------------------------------------
  // Acknowledges alarm `id` for `by`; the event log records it.
  AlarmStore::AckResult Ack(int64_t id, const std::string& by, WallTime at = systemNow());
  // Acknowledges every alarm not yet acknowledged; how many the store held.
  size_t AckAll(const std::string& by, WallTime at = systemNow());
  std::vector<Alarm> Active() const { return store_.active(); }
  std::vector<Alarm> Recent() const { return store_.recent(); }
  // Alarms active at some time within [from, to] and events, newest first, from the
  // database when there is one, else from memory.
  std::pair<std::vector<Alarm>, Error> AlarmHistory(int64_t from, int64_t to) const;
  std::pair<std::vector<Event>, Error> Events(int64_t from, int64_t to,
                                              const std::string& gl) const;

  AlarmStore& store() { return store_; }
  EventLog& events() { return events_; }
  AlarmEventWriter& writer() { return writer_; }

  // At most this many alarms answer one history query.
  static constexpr size_t kMaxAlarmHistory = 1000;

 private:
  void onChange(const Alarm& a, AlarmChange change);

  ServiceCounters* const counters_;

  mutable AlarmEventDb db_;
  AlarmEventWriter writer_;
  AlarmStore store_;
  EventLog events_;
  std::unique_ptr<LimitWatch> limits_;  // set once by Start, before the tasks run
  std::string version_;
};

// Alarm kinds, as the records and the routes name them.
inline constexpr const char* kAlarmLimit = "limit";
inline constexpr const char* kAlarmComm = "comm";
inline constexpr const char* kAlarmSerial = "serial";
inline constexpr const char* kAlarmInverter = "bpq";
inline constexpr const char* kAlarmRedis = "redis";
inline constexpr const char* kAlarmFile = "file";
inline constexpr const char* kAlarmControl = "ctrl";

}  // namespace tovrik
