// The historian's database, writer side: samples kept as runs of one value (start, length,
// value) for the short window, folded into minute min/avg/max packed one hour of one series
// per row and hour min/avg/max packed one day per row, the minutes a crash lost rebuilt from
// the runs, and the pruning of what has outlived its window. Tables: series, raw, minute,
// hour.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "plant/plant_events.h"
#include "platform/error.h"
#include "platform/sqlite_db.h"
#include "services/history_codec.h"

namespace tovrik {

// One numeric value as read: its store key, the unix second it was read at, the value.
// How long each level is kept.
struct HistoryRetention {
  int rawDays = 7;
  int minuteDays = 400;
  int hourYears = 10;
};

// Two reads of one value further apart than this do not make one run, even when the value is
// the same: the gap (a silent board, a stopped controller) is not claimed as known.
inline constexpr int64_t kMaxRunGapSeconds = 60;

// Unix seconds -> day number, and the floor of t to a multiple of `unit`, for negative t too.
inline int64_t floorTo(int64_t t, int64_t unit) {
  int64_t q = t / unit;
  if (t % unit != 0 && t < 0) --q;
  return q * unit;
}
inline int64_t dayOf(int64_t t) {
  return floorTo(t, 86400) / 86400;
}

// The schema of the historian's tables, created when missing.
Error createHistoryTables(SqliteDb& db);

class HistoryWriter {
 public:
  explicit HistoryWriter(HistoryRetention retention = {}) : retention_(retention) {}

  // Opens (creating) the file and its tables; a damaged file is moved aside (see SqliteDb).
  Error open(const std::string& path, SqliteOpened* opened = nullptr);
  bool isOpen() const { return db_.isOpen(); }
  void close();

  // Writes one batch in one transaction. On failure nothing of the batch is kept and the
  // writer forgets what it held in memory; the next batch starts again from the database.
  Error write(const std::vector<HistorySample>& batch);
  // Removes what lies before each level's window, counted back from `now` (unix seconds).
  Error prune(int64_t now);

  // Did the last failure come from a damaged file? The file is then to be opened afresh.
  bool lastFailureIsDamage() const { return lastDamage_; }
  const HistoryRetention& retention() const { return retention_; }

 private:
  struct Run {
    int64_t t0 = 0, last = 0, v = 0;
    bool open = false, dirty = false;
  };
  struct MinuteAcc {
    std::optional<int64_t> start;
    int64_t min = 0, max = 0, n = 0;
    double sum = 0;
  };
  struct Series {
    int64_t id = 0;
    int64_t minuteDone = 0;  // every minute before this one is in `minutes` or the file
    int64_t hourDone = 0;    // every hour before this one is final; 0 before the first minute
    Run run;
    MinuteAcc acc;
    // The minutes of the hour hourDone, the one still growing; written once per batch.
    std::vector<AggEntry> minutes;
    bool minutesDirty = false;
  };

  Error prepareStatements();
  Error load(const std::string& key, Series** out);
  Error recover(Series& s);
  Error addToMinute(Series& s, int64_t t, int64_t v);
  Error closeMinute(Series& s);
  Error closeHours(Series& s, int64_t upTo);
  Error writeRun(Series& s);
  Error writeMinutes(Series& s, bool final);
  Error putHourEntry(int64_t id, int64_t day, const AggEntry& entry);
  Error writeBatch(const std::vector<HistorySample>& batch);

  HistoryRetention retention_;
  SqliteDb db_;
  bool lastDamage_ = false;
  std::unordered_map<std::string, Series> series_;
  SqliteStatement findSeries_, addSeries_, putRun_, lastRuns_, setDone_, getMinute_, putMinute_,
      getHour_, putHour_;
};

}  // namespace tovrik
