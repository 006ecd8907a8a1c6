// The historian's writer: runs of unchanged values, minute and hour aggregates, recovery of
// the minutes after a crash and pruning.
#include "services/history_store.h"

#include <algorithm>
#include <cmath>

namespace tovrik {
namespace {

int64_t mean10(double sum, int64_t n) {
  return n ? std::llround(sum / static_cast<double>(n) * 10) : 0;
}

}  // namespace

Error createHistoryTables(SqliteDb& db) {
  // raw: one row per run of one value: read at t, again unchanged up to t + span.
  // minute: one row per series and hour (unix seconds / 3600), its minutes packed;
  // hour: one row per series and UTC day (unix seconds / 86400), its hours packed
  // (history_codec.h).
  return db.exec(
      "CREATE TABLE IF NOT EXISTS series(id INTEGER PRIMARY KEY, key TEXT NOT NULL UNIQUE,"
      " minuteDone INTEGER NOT NULL DEFAULT 0, hourDone INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE IF NOT EXISTS raw(series INTEGER NOT NULL, t INTEGER NOT NULL,"
      " span INTEGER NOT NULL, v INTEGER NOT NULL, PRIMARY KEY(series, t)) WITHOUT ROWID;"
      "CREATE TABLE IF NOT EXISTS minute(series INTEGER NOT NULL, hour INTEGER NOT NULL,"
      " data BLOB NOT NULL, PRIMARY KEY(series, hour)) WITHOUT ROWID;"
      "CREATE TABLE IF NOT EXISTS hour(series INTEGER NOT NULL, day INTEGER NOT NULL,"
      " data BLOB NOT NULL, PRIMARY KEY(series, day)) WITHOUT ROWID;");
}

Error HistoryWriter::open(const std::string& path, SqliteOpened* opened) {
  close();
  if (Error err = db_.open(path, opened)) return err;
  // The log of a big batch (after a long outage, say) is cut back once it is checkpointed,
  // rather than keeping its largest size on the disk for good.
  if (Error err = db_.exec("PRAGMA journal_size_limit = 4194304")) {
    close();
    return err;
  }
  if (Error err = createHistoryTables(db_)) {
    close();
    return err;
  }
  if (Error err = prepareStatements()) {
    close();
    return err;
  }
  return {};
}

void HistoryWriter::close() {
  series_.clear();
  for (SqliteStatement* st : {&findSeries_, &addSeries_, &putRun_, &lastRuns_, &setDone_,
                              &getMinute_, &putMinute_, &getHour_, &putHour_})
    *st = SqliteStatement();
  db_.close();
}

Error HistoryWriter::prepareStatements() {
  struct {
    SqliteStatement* st;
    const char* sql;
  } all[] = {
      {&findSeries_, "SELECT id, minuteDone, hourDone FROM series WHERE key = ?"},
      {&addSeries_, "INSERT INTO series(key) VALUES(?)"},
      {&putRun_,
       "INSERT INTO raw(series, t, span, v) VALUES(?, ?, ?, ?) ON CONFLICT(series, t)"
       " DO UPDATE SET span = excluded.span, v = excluded.v"},
      {&lastRuns_, "SELECT t, span, v FROM raw WHERE series = ? AND t + span >= ? ORDER BY t"},
      {&setDone_, "UPDATE series SET minuteDone = ?, hourDone = ? WHERE id = ?"},
      {&getMinute_, "SELECT data FROM minute WHERE series = ? AND hour = ?"},
      {&putMinute_, "INSERT OR REPLACE INTO minute(series, hour, data) VALUES(?, ?, ?)"},
      {&getHour_, "SELECT data FROM hour WHERE series = ? AND day = ?"},
      {&putHour_, "INSERT OR REPLACE INTO hour(series, day, data) VALUES(?, ?, ?)"},
  };
  for (auto& [st, sql] : all) {
    *st = db_.prepare(sql);
    if (!st->ok()) return st->error();
  }
  return {};
}

Error HistoryWriter::write(const std::vector<HistorySample>& batch) {
  if (!db_.isOpen()) return Error::make("database not open");
  if (batch.empty()) return {};
  if (Error err = db_.begin()) {
    lastDamage_ = db_.lastErrorIsDamage();
    series_.clear();
    return err;
  }
  Error err = writeBatch(batch);
  if (!err) err = db_.commit();
  lastDamage_ = err && db_.lastErrorIsDamage();
  if (err) {
    // What memory holds no longer matches the file: start again from the file.
    db_.rollback();
    series_.clear();
  }
  return err;
}

Error HistoryWriter::writeBatch(const std::vector<HistorySample>& batch) {
  int64_t newest = INT64_MIN;
  for (const HistorySample& sample : batch) {
    Series* s = nullptr;
    if (Error err = load(sample.key, &s)) return err;
    newest = std::max(newest, sample.t);
    Run& run = s->run;
    if (run.open && sample.v == run.v && sample.t >= run.last &&
        sample.t - run.last <= kMaxRunGapSeconds) {
      run.last = sample.t;
      run.dirty = true;
    } else {
      if (run.dirty)
        if (Error err = writeRun(*s)) return err;
      run = Run{sample.t, sample.t, sample.v, true, true};
    }
    if (Error err = addToMinute(*s, sample.t, sample.v)) return err;
  }
  for (auto& [key, s] : series_) {
    if (s.run.dirty)
      if (Error err = writeRun(s)) return err;
    // A value no longer read (its board silent) still gets its last minute written once
    // the batch's time has passed it.
    if (s.acc.start && *s.acc.start + 60 + kMaxRunGapSeconds <= newest) {
      if (Error err = closeMinute(s)) return err;
      if (Error err = closeHours(s, floorTo(s.minuteDone, 3600))) return err;
    }
    if (s.minutesDirty)
      if (Error err = writeMinutes(s, false)) return err;
  }
  return {};
}

Error HistoryWriter::load(const std::string& key, Series** out) {
  auto it = series_.find(key);
  if (it != series_.end()) {
    *out = &it->second;
    return {};
  }
  Series s;
  findSeries_.bind(1, key);
  SqliteStatement::Step step = findSeries_.step();
  if (step == SqliteStatement::Step::kRow) {
    s.id = findSeries_.int64(0);
    s.minuteDone = findSeries_.int64(1);
    s.hourDone = findSeries_.int64(2);
  }
  Error err = step == SqliteStatement::Step::kError ? findSeries_.error() : Error();
  findSeries_.reset();
  if (err) return err;
  if (step == SqliteStatement::Step::kDone) {
    addSeries_.bind(1, key);
    if (Error e = addSeries_.run()) return e;
    s.id = db_.lastInsertRowid();
  } else {
    // The hour still growing, as far as the file has it.
    getMinute_.bind(1, s.id).bind(2, s.hourDone / 3600);
    step = getMinute_.step();
    if (step == SqliteStatement::Step::kRow)
      s.minutes = unpackAggEntries(getMinute_.blob(0)).value_or(std::vector<AggEntry>{});
    err = step == SqliteStatement::Step::kError ? getMinute_.error() : Error();
    getMinute_.reset();
    if (err) return err;
    if (Error e = recover(s)) return e;
  }
  *out = &series_.emplace(key, std::move(s)).first->second;
  return {};
}

Error HistoryWriter::recover(Series& s) {
  // The minutes after the last one written are rebuilt from the runs: a controller killed
  // mid-minute loses no minute whose reads reached the file. A run stands for a read at its
  // start, at every minute it reaches into and at its end.
  std::vector<Run> runs;
  lastRuns_.bind(1, s.id).bind(2, s.minuteDone);
  SqliteStatement::Step step;
  while ((step = lastRuns_.step()) == SqliteStatement::Step::kRow)
    runs.push_back(Run{lastRuns_.int64(0), lastRuns_.int64(0) + lastRuns_.int64(1),
                       lastRuns_.int64(2), false, false});
  Error err = step == SqliteStatement::Step::kError ? lastRuns_.error() : Error();
  lastRuns_.reset();
  if (err) return err;
  for (const Run& run : runs) {
    int64_t t = std::max(run.t0, s.minuteDone);
    if (Error e = addToMinute(s, t, run.v)) return e;
    for (int64_t m = floorTo(t, 60) + 60; m <= run.last; m += 60)
      if (Error e = addToMinute(s, m, run.v)) return e;
    if (run.last != t)
      if (Error e = addToMinute(s, run.last, run.v)) return e;
  }
  return {};
}

Error HistoryWriter::addToMinute(Series& s, int64_t t, int64_t v) {
  const int64_t minute = floorTo(t, 60);
  if (minute < s.minuteDone) return {};  // written already (or the clock went back)
  MinuteAcc& acc = s.acc;
  if (acc.start && minute < *acc.start) return {};
  if (acc.start && minute > *acc.start)
    if (Error err = closeMinute(s)) return err;
  if (!acc.start) {
    // A minute of a later hour finishes the hour before it.
    if (Error err = closeHours(s, floorTo(minute, 3600))) return err;
    acc = MinuteAcc{minute, v, v, 0, 0};
  }
  acc.min = std::min(acc.min, v);
  acc.max = std::max(acc.max, v);
  acc.sum += static_cast<double>(v);
  ++acc.n;
  return {};
}

Error HistoryWriter::closeMinute(Series& s) {
  MinuteAcc acc = s.acc;
  if (!acc.start) return {};
  const int64_t start = *acc.start;
  s.acc = MinuteAcc{};
  // A series' hours begin with its first minute.
  if (s.hourDone == 0) s.hourDone = floorTo(start, 3600);
  // The minute's hour is hourDone, as every earlier hour was closed when the minute began;
  // one before it came with the clock set back and is not kept.
  if (start < s.hourDone || start >= s.hourDone + 3600) return {};
  putAggEntry(s.minutes, AggEntry{static_cast<int>((start - s.hourDone) / 60), acc.min,
                                  mean10(acc.sum, acc.n), acc.max});
  s.minutesDirty = true;
  s.minuteDone = start + 60;
  return {};
}

Error HistoryWriter::closeHours(Series& s, int64_t upTo) {
  if (s.hourDone == 0 || upTo <= s.hourDone) return {};
  // The hour hourDone is finished: its minutes written for good, deflated, and folded into
  // one hour entry. The hours between it and upTo had no reads.
  if (!s.minutes.empty()) {
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    double sum = 0;
    for (const AggEntry& e : s.minutes) {
      lo = std::min(lo, e.min);
      hi = std::max(hi, e.max);
      sum += static_cast<double>(e.avg10);
    }
    const AggEntry hour{static_cast<int>((s.hourDone - floorTo(s.hourDone, 86400)) / 3600), lo,
                        std::llround(sum / static_cast<double>(s.minutes.size())), hi};
    if (Error err = writeMinutes(s, true)) return err;
    if (Error err = putHourEntry(s.id, dayOf(s.hourDone), hour)) return err;
  }
  s.minutes.clear();
  s.minutesDirty = false;
  s.hourDone = upTo;
  setDone_.bind(1, s.minuteDone).bind(2, s.hourDone).bind(3, s.id);
  return setDone_.run();
}

Error HistoryWriter::writeMinutes(Series& s, bool final) {
  const std::string blob = packAggEntries(s.minutes, final);
  putMinute_.bind(1, s.id).bind(2, s.hourDone / 3600).bindBlob(3, blob.data(), blob.size());
  if (Error err = putMinute_.run()) return err;
  s.minutesDirty = false;
  setDone_.bind(1, s.minuteDone).bind(2, s.hourDone).bind(3, s.id);
  return setDone_.run();
}

Error HistoryWriter::putHourEntry(int64_t id, int64_t day, const AggEntry& entry) {
  getHour_.bind(1, id).bind(2, day);
  std::vector<AggEntry> entries;
  SqliteStatement::Step step = getHour_.step();
  // A blob that does not unpack is replaced: what it held cannot be read anyway.
  if (step == SqliteStatement::Step::kRow)
    entries = unpackAggEntries(getHour_.blob(0)).value_or(std::vector<AggEntry>{});
  Error err = step == SqliteStatement::Step::kError ? getHour_.error() : Error();
  getHour_.reset();
  if (err) return err;
  putAggEntry(entries, entry);
  const std::string blob = packAggEntries(entries);
  putHour_.bind(1, id).bind(2, day).bindBlob(3, blob.data(), blob.size());
  return putHour_.run();
}

Error HistoryWriter::writeRun(Series& s) {
  putRun_.bind(1, s.id).bind(2, s.run.t0).bind(3, s.run.last - s.run.t0).bind(4, s.run.v);
  if (Error err = putRun_.run()) return err;
  s.run.dirty = false;
  return {};
}

Error HistoryWriter::prune(int64_t now) {
  if (!db_.isOpen()) return Error::make("database not open");
  const int64_t rawBefore = now - int64_t{retention_.rawDays} * 86400;
  const int64_t minuteBefore = dayOf(now) - retention_.minuteDays;
  const int64_t hourBefore = dayOf(now) - (int64_t{retention_.hourYears} * 36525 + 99) / 100;
  if (Error err = db_.begin()) return err;
  // Runs that end inside the window stay, with their start before it.
  SqliteStatement raw = db_.prepare("DELETE FROM raw WHERE series = ? AND t < ? AND t + span < ?");
  SqliteStatement minute = db_.prepare("DELETE FROM minute WHERE series = ? AND hour < ?");
  SqliteStatement hour = db_.prepare("DELETE FROM hour WHERE series = ? AND day < ?");
  SqliteStatement ids = db_.prepare("SELECT id FROM series");
  std::vector<int64_t> all;
  while (ids.step() == SqliteStatement::Step::kRow) all.push_back(ids.int64(0));
  Error err = ids.error();
  for (SqliteStatement* st : {&raw, &minute, &hour})
    if (!err && !st->ok()) err = st->error();
  // Per series, so each delete walks its own stretch of the primary key.
  for (int64_t id : all) {
    if (err) break;
    err = raw.bind(1, id).bind(2, rawBefore).bind(3, rawBefore).run();
    if (!err) err = minute.bind(1, id).bind(2, minuteBefore * 24).run();
    if (!err) err = hour.bind(1, id).bind(2, hourBefore).run();
  }
  if (!err) err = db_.commit();
  if (err) db_.rollback();
  return err;
}

}  // namespace tovrik
