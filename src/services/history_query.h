// The historian's database, reader side: which level and step answer a span, the points of
// each series at that step (at most kMaxHistoryPoints), and the growth of a total between
// period boundaries (the output energy per hour, day or month). Reads on a connection of its
// own beside the writer's.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/sqlite_db.h"
#include "platform/timefmt.h"
#include "services/history_store.h"

namespace tovrik {

inline constexpr int64_t kMaxHistoryPoints = 2000;
// Spans up to these lengths are answered, when no step is asked for, from the raw samples
// and from the minutes; longer ones from the hours.
inline constexpr int64_t kRawSpanSeconds = 2 * 3600;
inline constexpr int64_t kMinuteSpanSeconds = 3 * 86400;

enum class HistoryLevel { kRaw, kMinute, kHour };

// The step of an answer (0: the raw samples as read) and the level it is made from.
struct HistoryStep {
  int64_t step = 0;
  HistoryLevel level = HistoryLevel::kRaw;
  bool operator==(const HistoryStep&) const = default;
};

// The step for [from, to]: the one asked for, or raw up to 2 h, minutes up to 3 days, hours
// beyond (a level whose window no longer reaches `from` gives way to the next coarser one);
// then made coarser until the span has at most kMaxHistoryPoints buckets.
HistoryStep chooseHistoryStep(int64_t from, int64_t to, std::optional<int64_t> requested,
                              int64_t now, const HistoryRetention& retention);
// The step for `span` seconds that gives at most kMaxHistoryPoints buckets, a multiple of
// the level's unit (1 s, 1 min or 1 h) and at least `least`.
int64_t cappedStep(int64_t from, int64_t to, int64_t least);

// One point: its time (the bucket's start, or the read for raw samples), least, mean,
// greatest value in the store's unit.
struct HistoryPoint {
  int64_t t = 0;
  int64_t min = 0;
  double avg = 0;
  int64_t max = 0;
  bool operator==(const HistoryPoint&) const = default;
};
struct HistorySeries {
  std::string key;
  std::vector<HistoryPoint> points;
};
struct HistoryAnswer {
  int64_t step = 0;
  std::vector<HistorySeries> series;  // in the order asked, unknown keys empty
};

class HistoryReader {
 public:
  HistoryReader(std::string path, HistoryRetention retention, NowFn now = systemNow)
      : path_(std::move(path)), retention_(retention), now_(std::move(now)) {}

  // The points of `keys` in [from, to] (unix seconds).
  std::pair<HistoryAnswer, Error> query(const std::vector<std::string>& keys, int64_t from,
                                        int64_t to, std::optional<int64_t> step);

  // For each pair of neighbouring `bounds`, how much the total `key` grew between them:
  // the last total known before the end less the last known before the start (or the first
  // one inside the period, when the series begins there); nullopt where nothing is known.
  std::pair<std::vector<std::optional<int64_t>>, Error> growth(const std::string& key,
                                                               const std::vector<int64_t>& bounds);

  // The file was opened afresh by the writer: the next read opens it again.
  void reopen() { stale_ = true; }

 private:
  Error ready();
  std::optional<int64_t> seriesId(const std::string& key, Error& err);
  std::vector<HistoryPoint> rawPoints(int64_t id, int64_t from, int64_t to, int64_t step,
                                      Error& err);
  // A table of packed aggregates: its name, the column that numbers its rows, the seconds a
  // row covers and an entry covers.
  struct AggRows {
    const char* table;
    const char* key;
    int64_t rowSeconds, unit;
  };
  static const AggRows kMinuteRows, kHourRows;
  std::vector<HistoryPoint> aggPoints(const AggRows& rows, int64_t id, int64_t from, int64_t to,
                                      int64_t step, Error& err);
  // The total's latest entry ending at or before x (its greatest), or the first entry
  // starting at or after x (its least) when `after`.
  std::optional<std::pair<int64_t, int64_t>> totalNear(int64_t id, int64_t x, bool after,
                                                       Error& err);

  std::string path_;
  HistoryRetention retention_;
  NowFn now_;
  std::mutex mu_;  // one query at a time on the connection
  SqliteDb db_;
  std::atomic<bool> stale_{false};
};

}  // namespace tovrik
