// Reading the historian: step choice, points per series, growth of a total per period.
#include "services/history_query.h"

#include <algorithm>
#include <chrono>
#include <map>

namespace tovrik {
namespace {

// Fold of the values that fall into one bucket.
struct Fold {
  // The extremes start at the opposite ends of the range, so the first add replaces both.
  int64_t min = INT64_MAX, max = INT64_MIN, n = 0;
  double sum = 0;
  void add(int64_t lo, double mean, int64_t hi) {
    min = std::min(min, lo);
    max = std::max(max, hi);
    // Each add weighs the same in the mean: two adds with means 4 and 6 give 5.
    sum += mean;
    ++n;
  }
};

// A bucket comes into being through an add, so n is at least 1 and the division is sound. The map
// hands the points over in time order.
std::vector<HistoryPoint> pointsOf(const std::map<int64_t, Fold>& buckets) {
  std::vector<HistoryPoint> points;
  points.reserve(buckets.size());
  for (const auto& [t, f] : buckets)
    points.push_back({t, f.min, f.sum / static_cast<double>(f.n), f.max});
  return points;
}

// Counts the buckets touched by a span whose two ends are both included. From 5 to 25 with step 10
// the buckets start at 0, 10 and 20, so the result is 3. step must be above zero.
int64_t bucketCount(int64_t from, int64_t to, int64_t step) {
  return (floorTo(to, step) - floorTo(from, step)) / step + 1;
}

// The granularity a step is rounded to: 59 stays in seconds, 60 to 3599 go by whole minutes, and
// from 3600 on by whole hours.
int64_t unitOf(int64_t step) {
  return step < 60 ? 1 : step < 3600 ? 60 : 3600;
}

}  // namespace

// The minutes, one row an hour, and the hours, one row a day.
const HistoryReader::AggRows HistoryReader::kMinuteRows{"minute", "hour", 3600, 60};
// The fields are table, key column, seconds per row and seconds per slot. The key counts whole
// rows since the epoch, so slot 5 of row d starts at d * 86400 + 5 * 3600.
const HistoryReader::AggRows HistoryReader::kHourRows{"hour", "day", 86400, 3600};

namespace {}  // namespace

int64_t cappedStep(int64_t from, int64_t to, int64_t least) {
  int64_t step = std::max<int64_t>(least, 1);
  // Rounded up, so the first guess is not too fine. With a cap of 1000, say, a span of 100000
  // seconds gives 100, which the rounding to whole minutes below makes 120.
  step = std::max(step, (to - from + kMaxHistoryPoints - 1) / kMaxHistoryPoints);
  int64_t unit = unitOf(step);
  step = (step + unit - 1) / unit * unit;
  // The division can fall one bucket short because both ends count: with a cap of 1000, 0 to 1000
  // at step 1 touches 1001 buckets. Each turn moves to the next multiple of the unit, and asking
  // for the unit of step + 1 lets 59 go to 60 and 3600 to 7200.
  while (bucketCount(from, to, step) > kMaxHistoryPoints) {
    unit = unitOf(step + 1);
    step = (step + unit) / unit * unit;
  }
  return step;
}

HistoryStep chooseHistoryStep(int64_t from, int64_t to, std::optional<int64_t> requested,
                              int64_t now, const HistoryRetention& retention) {
  const int64_t span = to - from;
  int64_t step = 0;
  if (requested) {
    step = *requested;
  } else {
    step = span <= kRawSpanSeconds ? 0 : span <= kMinuteSpanSeconds ? 60 : 3600;
    // These two checks run in sequence, so a short span that starts before both retention limits
    // moves from raw to minutes and on to hours. A requested step skips them and is taken as
    // asked.
    if (step == 0 && from < now - int64_t{retention.rawDays} * 86400) step = 60;
    if (step == 60 && from < now - int64_t{retention.minuteDays} * 86400) step = 3600;
  }
  // Raw samples are counted only once read; the cap applies to the buckets of a step.
  if (step > 0 && bucketCount(from, to, step) > kMaxHistoryPoints)
    step = cappedStep(from, to, step);
  // Taken from the final step, since the cap may have raised a step of seconds to minutes or
  // hours, which must then be read from the coarser table.
  const HistoryLevel level = step < 60     ? HistoryLevel::kRaw
                             : step < 3600 ? HistoryLevel::kMinute
                                           : HistoryLevel::kHour;
  return {step, level};
}

// The caller must hold mu_. The stale mark is cleared as it is read, so one mark closes the
// connection once, and the open that follows finds whatever file now stands at path_.
Error HistoryReader::ready() {
  if (stale_.exchange(false)) db_.close();
  if (db_.isOpen()) return {};
  return db_.openReadOnly(path_);
}

// nullopt has two meanings: with err unset the key is unknown, with err set the lookup failed.
// Callers must look at err before they treat the series as empty.
std::optional<int64_t> HistoryReader::seriesId(const std::string& key, Error& err) {
  SqliteStatement st = db_.prepare("SELECT id FROM series WHERE key = ?");
  if (!st.ok()) {
    err = st.error();
    return std::nullopt;
  }
  st.bind(1, key);
  switch (st.step()) {
    case SqliteStatement::Step::kRow:
      return st.int64(0);
    case SqliteStatement::Step::kDone:
      return std::nullopt;
    case SqliteStatement::Step::kError:
      err = st.error();
  }
  return std::nullopt;
}

std::pair<HistoryAnswer, Error> HistoryReader::query(const std::vector<std::string>& keys,
                                                     int64_t from, int64_t to,
                                                     std::optional<int64_t> requested) {
  std::lock_guard lock(mu_);
  HistoryAnswer answer;
  if (Error err = ready()) return {answer, err};
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
  const HistoryStep choice = chooseHistoryStep(from, to, requested, now, retention_);
  answer.step = choice.step;
  std::vector<std::optional<int64_t>> ids;
  Error err;
  for (const std::string& key : keys) {
    ids.push_back(seriesId(key, err));
    if (err) return {answer, err};
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    // An unknown key still gets a series, without points, so that answer.series[i] always belongs
    // to keys[i]. The second read below relies on this.
    HistorySeries series{keys[i], {}};
    if (ids[i]) {
      switch (choice.level) {
        case HistoryLevel::kRaw:
          series.points = rawPoints(*ids[i], from, to, answer.step, err);
          break;
        case HistoryLevel::kMinute:
          series.points = aggPoints(kMinuteRows, *ids[i], from, to, answer.step, err);
          break;
        case HistoryLevel::kHour:
          series.points = aggPoints(kHourRows, *ids[i], from, to, answer.step, err);
          break;
      }
    }
    if (err) return {answer, err};
    answer.series.push_back(std::move(series));
  }
  // Raw samples past the cap: every series again, in buckets of a step that keeps the cap.
  if (choice.level == HistoryLevel::kRaw && answer.step == 0) {
    // One series over the cap is enough to put all of them into buckets, because the answer
    // carries a single step for every series.
    bool over = std::any_of(answer.series.begin(), answer.series.end(), [](const auto& s) {
      return static_cast<int64_t>(s.points.size()) > kMaxHistoryPoints;
    });
    if (over) {
      answer.step = cappedStep(from, to, 1);
      for (size_t i = 0; i < keys.size(); ++i)
        if (ids[i]) answer.series[i].points = rawPoints(*ids[i], from, to, answer.step, err);
    }
  }
  if (err) return {answer, err};
  return {std::move(answer), Error()};
}

// Each raw row is a run: value v held from t to t + span. With step 0 a run becomes its two end
// points, otherwise it is added to the buckets it crosses.
std::vector<HistoryPoint> HistoryReader::rawPoints(int64_t id, int64_t from, int64_t to,
                                                   int64_t step, Error& err) {
  struct Run {
    int64_t t0, last, v;
  };
  std::vector<Run> runs;
  // The run under way at `from`, then those starting inside the span.
  SqliteStatement before =
      db_.prepare("SELECT t, span, v FROM raw WHERE series = ? AND t < ? ORDER BY t DESC LIMIT 1");
  SqliteStatement inside =
      db_.prepare("SELECT t, span, v FROM raw WHERE series = ? AND t >= ? AND t <= ? ORDER BY t");
  // Both statements are checked before either is bound or stepped. The later loop reads the
  // earlier run first and then the others by time, which keeps the points of step 0 in order.
  for (SqliteStatement* st : {&before, &inside}) {
    if (!st->ok()) {
      err = st->error();
      return {};
    }
  }
  before.bind(1, id).bind(2, from);
  inside.bind(1, id).bind(2, from).bind(3, to);
  for (SqliteStatement* st : {&before, &inside}) {
    SqliteStatement::Step s;
    while ((s = st->step()) == SqliteStatement::Step::kRow)
      runs.push_back({st->int64(0), st->int64(0) + st->int64(1), st->int64(2)});
    if (s == SqliteStatement::Step::kError) {
      err = st->error();
      return {};
    }
  }
  std::vector<HistoryPoint> points;
  std::map<int64_t, Fold> buckets;
  for (const Run& run : runs) {
    // Cuts the run to the span asked for: a run from 100 to 160 read for 120 to 150 gives points
    // at 120 and 150. The run found before from may have ended before it too; then lo exceeds hi
    // and it is skipped.
    const int64_t lo = std::max(run.t0, from), hi = std::min(run.last, to);
    if (lo > hi) continue;
    const auto v = static_cast<double>(run.v);
    if (step == 0) {
      points.push_back({lo, run.v, v, run.v});
      if (hi != lo) points.push_back({hi, run.v, v, run.v});
      continue;
    }
    // A steady value has one row but must show in each bucket it lasts through: with step 10, a
    // run from 12 to 31 goes into 0-based buckets 10, 20 and 30.
    for (int64_t b = floorTo(lo, step); b <= hi; b += step) buckets[b].add(run.v, v, run.v);
  }
  return step == 0 ? points : pointsOf(buckets);
}

std::vector<HistoryPoint> HistoryReader::aggPoints(const AggRows& rows, int64_t id, int64_t from,
                                                   int64_t to, int64_t step, Error& err) {
  // Table and column names cannot be bound as parameters, so they are joined into the text; they
  // come from the two AggRows constants.
  SqliteStatement st = db_.prepare(std::string("SELECT ") + rows.key + ", data FROM " + rows.table +
                                   " WHERE series = ? AND " + rows.key + " >= ? AND " + rows.key +
                                   " <= ? ORDER BY " + rows.key);
  if (!st.ok()) {
    err = st.error();
    return {};
  }
  st.bind(1, id)
      .bind(2, floorTo(from, rows.rowSeconds) / rows.rowSeconds)
      .bind(3, floorTo(to, rows.rowSeconds) / rows.rowSeconds);
  std::map<int64_t, Fold> buckets;
  SqliteStatement::Step s;
  while ((s = st.step()) == SqliteStatement::Step::kRow) {
    const int64_t base = st.int64(0) * rows.rowSeconds;
    auto entries = unpackAggEntries(st.blob(1));
    // A blob that does not unpack is left out, so its hour or day shows as a gap and the rest of
    // the span is still answered.
    if (!entries) continue;
    for (const AggEntry& e : *entries) {
      const int64_t t = base + int64_t{e.slot} * rows.unit;
      // An entry covers its whole unit and counts when part of it lies in the span. For from = 90,
      // the minute starting at 60 ends at 120 and stays, while the one at 0 ends at 60 and goes.
      if (t + rows.unit <= from || t > to) continue;
      // An entry that began before from is placed at from, so it cannot open a bucket ahead of the
      // first one counted by bucketCount. With step 90 and from 100, the minute at 60 goes into
      // bucket 90, not 0.
      buckets[floorTo(std::max(t, from), step)].add(e.min, static_cast<double>(e.avg10) / 10,
                                                    e.max);
    }
  }
  if (s == SqliteStatement::Step::kError) err = st.error();
  return pointsOf(buckets);
}

// Finds the reading of a rising total closest to x: before x, the greatest value of the last entry
// that has ended by x; after x, the least value of the first entry starting at x or later. The
// time returned is the entry's start.
std::optional<std::pair<int64_t, int64_t>> HistoryReader::totalNear(int64_t id, int64_t x,
                                                                    bool after, Error& err) {
  // Minutes first; where they have been pruned, the hours.
  for (const AggRows* rows : {&kMinuteRows, &kHourRows}) {
    const std::string key = rows->key;
    // Two rows are read because the row holding x may have no fitting entry. For x = 7200 going
    // back, the minutes of row 2 all end later, and minute 59 of row 1 is the one wanted.
    SqliteStatement st = db_.prepare(
        "SELECT " + key + ", data FROM " + rows->table + " WHERE series = ? AND " + key +
        (after ? " >= ? ORDER BY " + key + " LIMIT 2" : " <= ? ORDER BY " + key + " DESC LIMIT 2"));
    if (!st.ok()) {
      err = st.error();
      return std::nullopt;
    }
    st.bind(1, id).bind(2, floorTo(x, rows->rowSeconds) / rows->rowSeconds);
    SqliteStatement::Step s;
    while ((s = st.step()) == SqliteStatement::Step::kRow) {
      const int64_t base = st.int64(0) * rows->rowSeconds;
      auto entries = unpackAggEntries(st.blob(1));
      if (!entries) continue;
      if (after) {
        for (const AggEntry& e : *entries)
          if (base + e.slot * rows->unit >= x) return std::pair{base + e.slot * rows->unit, e.min};
      } else {
        for (auto e = entries->rbegin(); e != entries->rend(); ++e)
          if (base + (e->slot + 1) * rows->unit <= x)
            return std::pair{base + e->slot * rows->unit, e->max};
      }
    }
    if (s == SqliteStatement::Step::kError) {
      err = st.error();
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::pair<std::vector<std::optional<int64_t>>, Error> HistoryReader::growth(
    const std::string& key, const std::vector<int64_t>& bounds) {
  std::lock_guard lock(mu_);
  std::vector<std::optional<int64_t>> out;
  if (Error err = ready()) return {out, err};
  Error err;
  std::optional<int64_t> id = seriesId(key, err);
  // An error ends the loop and leaves out incomplete, so the caller must check the error before
  // using the values.
  for (size_t i = 0; i + 1 < bounds.size() && !err; ++i) {
    if (!id) {
      out.emplace_back();
      continue;
    }
    const int64_t a = bounds[i], b = bounds[i + 1];
    auto start = totalNear(*id, a, false, err);
    if (!start) {
      // Without a reading before the period, as when the series began inside it, growth counts
      // from the first reading after a. One starting at b or later belongs to a later period and
      // is discarded.
      start = totalNear(*id, a, true, err);
      if (start && start->first >= b) start.reset();
    }
    auto end = totalNear(*id, b, false, err);
    // The end of one period and the start of the next are normally the same reading, so nothing is
    // lost between them: totals of 1000, 1600 and 1900 at three bounds give 600 and 300.
    if (start && end)
      out.push_back(end->second - start->second);
    else
      out.emplace_back();
  }
  return {out, err};
}

}  // namespace tovrik
