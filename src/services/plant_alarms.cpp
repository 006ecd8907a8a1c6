// The alarm and event service: start-up with the database, the alarm sources, commands,
// acknowledgements and the history queries.
#include "services/plant_alarms.h"

#include "platform/logs.h"
#include "platform/text.h"
#include "services/alarm_event_json.h"
#include "services/service_counters.h"

namespace tovrik {

PlantAlarms::PlantAlarms(ServiceCounters* counters) : counters_(counters), writer_(db_) {}

void PlantAlarms::Start(const std::string& dbFile, AlarmSettings settings,
                        const std::string& version, const std::vector<ConfigNote>& problems,
                        AlarmEventWriter::Publish publish) {
  version_ = version;
  if (dbFile.empty()) {
    LOGERR_PRINTLN("报警与事件只在内存中，不保存: 未配置数据库文件 [history] file");
  } else {
    SqliteOpened opened;
    if (Error err = db_.open(dbFile, &opened)) {
      LOGERR_PRINTLN("报警与事件只在内存中，不保存: 数据库无法打开:", dbFile, err);
    } else {
      // The historian opens the file first and has told of a damaged file it moved aside;
      // this is the case where it did not.
      if (!opened.movedAsideTo.empty())
        LOGERR_PRINTLN("数据库文件已损坏，移至", opened.movedAsideTo, "并新建:", opened.damage);
      auto [kept, err2] = db_.kept(AlarmStore::kRecentCleared);
      if (err2)
        LOGERR_PRINTLN("报警记录无法读回:", dbFile, err2);
      else
        store_.restore(kept.alarms, kept.lastId);
    }
  }
  limits_ = std::make_unique<LimitWatch>(store_, std::move(settings));
  writer_.setPublish(std::move(publish));
  store_.setObserver([this](const Alarm& a, AlarmChange c) { onChange(a, c); });
  events_.setSink([this](const Event& e) { writer_.push(e); });

  events_.record({0, kEventSourceSelf, "", "", "start", version_, kEventOk});
  for (const ConfigNote& p : problems)
    events_.record({0, kEventSourceSelf, "", "", "config", p.text, p.what});
}

void PlantAlarms::onChange(const Alarm& a, AlarmChange change) {
  switch (change) {
    case AlarmChange::kRaised:
      LOGERR_PRINTLN("报警:", a.id, a.kind, a.key, a.text);
      break;
    case AlarmChange::kCleared:
      LOGERR_PRINTLN("报警消除:", a.id, a.kind, a.key, a.text);
      break;
    case AlarmChange::kAcked:
      LOGERR_PRINTLN("报警确认:", a.id, a.kind, a.key, a.text, a.acked_by);
      break;
  }
  writer_.push(a, alarmChangeJson(a, change));
}

void PlantAlarms::RunWriter(std::stop_token stop) {
  writer_.run(stop);
  // The stop is the last event; the tasks that could still make one are stopping too.
  events_.record({0, kEventSourceSelf, "", "", "stop", version_, kEventOk});
  writer_.flush();
}

void PlantAlarms::Values(const DatMap& dats, WallTime at) {
  if (limits_) limits_->values(dats, at);
}

void PlantAlarms::CommLost(const std::string& gl, WallTime at) {
  store_.raise({kAlarmComm, gl, gl, "", gl + " 通讯中断", std::nullopt}, at);
}

void PlantAlarms::CommBack(const std::string& gl, WallTime at) {
  store_.clear(kAlarmComm, gl, at);
}

void PlantAlarms::SerialLost(const std::string& why, WallTime at) {
  store_.raise({kAlarmSerial, "485", "", "", "串口通讯中断: " + why, std::nullopt}, at);
}

void PlantAlarms::SerialBack(WallTime at) {
  store_.clear(kAlarmSerial, "485", at);
}

void PlantAlarms::InverterWarning(const std::string& gl, const std::string& sb, bool warning,
                                  WallTime at) {
  const std::string key = gl + "_" + sb;
  if (warning)
    store_.raise({kAlarmInverter, key, gl, sb, sprintf("%s 变频器%s 报警", gl, sb), std::nullopt},
                 at);
  else
    store_.clear(kAlarmInverter, key, at);
}

void PlantAlarms::RedisLost(const std::string& addr, const std::string& why, WallTime at) {
  store_.raise({kAlarmRedis, addr, "", "", "Redis服务器不可达: " + addr + " " + why, std::nullopt},
               at);
}

void PlantAlarms::RedisBack(const std::string& addr, WallTime at) {
  store_.clear(kAlarmRedis, addr, at);
}

void PlantAlarms::FileFailed(const std::string& path, const std::string& why, WallTime at) {
  store_.raise({kAlarmFile, path, "", "", "文件无法写入: " + path + " " + why, std::nullopt}, at);
}

void PlantAlarms::FileWritten(const std::string& path, WallTime at) {
  store_.clear(kAlarmFile, path, at);
}

namespace {

// A command's source as the metrics label it: the event log names an HTTP client by its
// address, which must not become a label value.
const char* commandSourceLabel(const std::string& source) {
  return source == kEventSourceRedis ? "redis" : "http";
}

}  // namespace

void PlantAlarms::Command(const std::string& source, const std::string& gl, const std::string& sb,
                          const std::string& action, const std::string& value, const Error& outcome,
                          WallTime at) {
  const std::string result = outcome ? outcome.text() : std::string(kEventOk);
  // Every command of either source passes here: the metrics count it by kind, not by client.
  if (counters_) counters_->Command(commandSourceLabel(source), action, outcome ? "failed" : "ok");
  events_.record({0, source, gl, sb, action, value, result}, at);
  if (!outcome) return;
  // A failed command is over as soon as it failed: its alarm stands until someone has seen
  // it, and a second failure of the same command meanwhile is the same alarm.
  const std::string what = joinSpaced(gl, sb, action, value);
  store_.raise({kAlarmControl, sprintf("%s_%s_%s", gl, sb, action), gl, sb,
                sprintf("控制命令失败: %s: %s (%s)", what, result, source), std::nullopt},
               at);
}

void PlantAlarms::Refused(const std::string& source, const std::string& gl, const std::string& sb,
                          const std::string& action, const std::string& value,
                          const std::string& why, WallTime at) {
  if (counters_) counters_->Command(commandSourceLabel(source), action, "refused");
  events_.record({0, source, gl, sb, action, value, why}, at);
}

AlarmStore::AckResult PlantAlarms::Ack(int64_t id, const std::string& by, WallTime at) {
  Alarm acked;
  AlarmStore::AckResult r = store_.ack(id, by, at, &acked);
  if (r != AlarmStore::AckResult::kAcked) return r;
  events_.record({0, by, acked.gl, acked.sb, "ack", std::to_string(id), kEventOk}, at);
  // A failed command has no condition that could end: seeing it ends it.
  if (acked.kind == kAlarmControl && acked.active()) store_.clear(acked.kind, acked.key, at);
  return r;
}

size_t PlantAlarms::AckAll(const std::string& by, WallTime at) {
  int64_t lastId = 0;
  std::vector<Alarm> acked = store_.ackAll(by, at, &lastId);
  // Alarms older than the store's lists are acknowledged in the database; those raised
  // after this moment are not.
  if (lastId > 0) writer_.push(AlarmAckAll{lastId, unixSeconds(at), by});
  for (const Alarm& a : acked) {
    events_.record({0, by, a.gl, a.sb, "ack", std::to_string(a.id), kEventOk}, at);
    if (a.kind == kAlarmControl && a.active()) store_.clear(a.kind, a.key, at);
  }
  return acked.size();
}

std::pair<std::vector<Alarm>, Error> PlantAlarms::AlarmHistory(int64_t from, int64_t to) const {
  if (db_.isOpen()) return db_.alarms(from, to, kMaxAlarmHistory);
  // Memory holds the active and the recent ones only.
  std::vector<Alarm> out;
  for (const auto& list : {store_.active(), store_.recent()})
    for (const Alarm& a : list)
      if (a.raised <= to && (!a.cleared || *a.cleared >= from)) out.push_back(a);
  std::sort(out.begin(), out.end(), [](const Alarm& a, const Alarm& b) {
    return a.raised != b.raised ? a.raised > b.raised : a.id > b.id;
  });
  return {out, {}};
}

std::pair<std::vector<Event>, Error> PlantAlarms::Events(int64_t from, int64_t to,
                                                         const std::string& gl) const {
  if (db_.isOpen()) return db_.events(from, to, gl, EventLog::kMaxEvents);
  return {events_.query(from, to, gl), {}};
}

}  // namespace tovrik
