// The historian's database on real files: runs of unchanged values, minute and hour
// aggregates, the minutes a killed writer left rebuilt by the next one, gaps never bridged,
// pruning by level, the step chosen for a span and the cap on points, and the growth of a
// total per period.
#include "services/history_store.h"

#include <gtest/gtest.h>

#include "services/history_query.h"
#include "support/manual_clock.h"
#include "support/tempdir.h"

namespace tovrik {
namespace {

// A UTC midnight.
constexpr int64_t kMidnight = 1699920000;

// The end is excluded: a read falls on `to` minus one period when the span is a multiple of it.
// The value function gets the absolute time, not the offset from the start.
std::vector<HistorySample> every(int64_t from, int64_t to, int64_t period,
                                 const std::function<int64_t(int64_t)>& value,
                                 const std::string& key = "l1_a") {
  std::vector<HistorySample> out;
  for (int64_t t = from; t < to; t += period) out.push_back({key, t, value(t)});
  return out;
}

// A clock standing still at t, so the choice of level does not depend on the day the test runs.
NowFn at(int64_t t) {
  return [t] { return WallTime{} + std::chrono::seconds(t); };
}

// One stored run of equal reads: the time of its first read, the seconds from there to its last
// read, and the value.
struct Rows {
  int64_t t, span, v;
  bool operator==(const Rows&) const = default;
};

std::vector<Rows> rawRows(const std::string& path) {
  SqliteDb db;
  EXPECT_FALSE(db.open(path));
  // Keys are not told apart here, so this suits only files with a single series.
  SqliteStatement st = db.prepare("SELECT t, span, v FROM raw ORDER BY t");
  std::vector<Rows> rows;
  while (st.step() == SqliteStatement::Step::kRow)
    rows.push_back({st.int64(0), st.int64(1), st.int64(2)});
  return rows;
}

class HistoryStore : public ::testing::Test {
 protected:
  // Feeding the reads in small batches makes runs and minutes cross from one write to the next, as
  // they would in service. A failed assertion leaves only this helper, not the test.
  void write(HistoryWriter& w, const std::vector<HistorySample>& samples, size_t batch = 15) {
    for (size_t i = 0; i < samples.size(); i += batch) {
      std::vector<HistorySample> b(samples.begin() + i,
                                   samples.begin() + std::min(samples.size(), i + batch));
      ASSERT_FALSE(w.write(b));
    }
  }
  // A new reader is opened per call, with the default retention and a fixed clock. By default that
  // clock stands one day after kMidnight, recent enough for the raw samples of that day to be
  // used.
  HistoryAnswer query(const std::string& path, std::vector<std::string> keys, int64_t from,
                      int64_t to, std::optional<int64_t> step, int64_t now = kMidnight + 86400) {
    HistoryReader reader(path, {}, at(now));
    auto [answer, err] = reader.query(keys, from, to, step);
    EXPECT_FALSE(err) << err.text();
    return answer;
  }
  test::TempDir dir;
  // The path is built from `dir`, so it must stay declared after it.
  std::string path = dir.file("history.sqlite");
};

TEST_F(HistoryStore, UnchangedReadsMakeOneRunAndMinutesFoldTheirReads) {
  HistoryWriter w;
  ASSERT_FALSE(w.open(path));
  // Every 4 s: 10 up to 88 s, 20 from 92 s on, up to 240 s (which closes minute 2).
  write(w, every(kMidnight, kMidnight + 244, 4,
                 [](int64_t t) { return t - kMidnight < 90 ? 10 : 20; }));
  // The last read comes at 240 s, so the second run spans 240 - 92 = 148 s. The first run, 88 s
  // long, is one row although its reads arrived in two batches.
  EXPECT_EQ(rawRows(path), (std::vector<Rows>{{kMidnight, 88, 10}, {kMidnight + 92, 148, 20}}));

  HistoryAnswer minutes = query(path, {"l1_a", "nope"}, kMidnight, kMidnight + 179, 60);
  EXPECT_EQ(minutes.step, 60);
  ASSERT_EQ(minutes.series.size(), 2u);
  EXPECT_EQ(minutes.series[0].key, "l1_a");
  // Minute 1: eight reads of 10, seven of 20.
  EXPECT_EQ(minutes.series[0].points, (std::vector<HistoryPoint>{{kMidnight, 10, 10, 10},
                                                                 {kMidnight + 60, 10, 14.7, 20},
                                                                 {kMidnight + 120, 20, 20, 20}}));
  // An unknown key keeps its place in the answer with no points.
  EXPECT_TRUE(minutes.series[1].points.empty());

  // Raw: each run as its start and its last read, cut to the span.
  HistoryAnswer raw = query(path, {"l1_a"}, kMidnight + 60, kMidnight + 120, std::nullopt);
  EXPECT_EQ(raw.step, 0);
  EXPECT_EQ(raw.series[0].points, (std::vector<HistoryPoint>{{kMidnight + 60, 10, 10, 10},
                                                             {kMidnight + 88, 10, 10, 10},
                                                             {kMidnight + 92, 20, 20, 20},
                                                             {kMidnight + 120, 20, 20, 20}}));
}

TEST_F(HistoryStore, HoursFoldTheirMinutes) {
  HistoryWriter w;
  ASSERT_FALSE(w.open(path));
  // A ramp of one per read over two hours and a bit.
  write(w, every(kMidnight, kMidnight + 7500, 5, [](int64_t t) { return (t - kMidnight) / 5; }),
        200);
  // Ending at 7199 keeps the third hour out. The reads go on for another 300 s, which completes
  // the second hour.
  HistoryAnswer hours = query(path, {"l1_a"}, kMidnight, kMidnight + 7199, 3600);
  ASSERT_EQ(hours.series[0].points.size(), 2u);
  const HistoryPoint& h0 = hours.series[0].points[0];
  EXPECT_EQ(h0.t, kMidnight);
  EXPECT_EQ(h0.min, 0);
  EXPECT_EQ(h0.max, 719);
  // The first hour holds the reads 0 to 719, whose mean is 359.5; the tolerance leaves room for a
  // rounded average.
  EXPECT_NEAR(h0.avg, 359.5, 0.1);
  EXPECT_EQ(hours.series[0].points[1].min, 720);
}

TEST_F(HistoryStore, AKilledWritersMinutesAreRebuiltByTheNext) {
  // Three seconds add 21 to the product, which is 8 modulo 13, so two reads in a row differ. A
  // read lost or counted twice at the change of writers would show in the aggregates.
  auto value = [](int64_t t) { return (t * 7) % 13; };
  const auto all = every(kMidnight, kMidnight + 400, 3, value);
  {
    // The reference: one writer that saw every read.
    HistoryWriter whole;
    ASSERT_FALSE(whole.open(dir.file("whole.sqlite")));
    write(whole, all);
  }
  {
    // Reads up to 100 s reach the file; the writer then vanishes with minute 1 open.
    HistoryWriter first;
    ASSERT_FALSE(first.open(path));
    // The 34 reads end at 99 s, so the first writer has part of minute 1 and the second gets the
    // rest from 102 s on. The aggregate is right only if the second takes up the reads already in
    // the file.
    write(first, std::vector<HistorySample>(all.begin(), all.begin() + 34));
  }
  HistoryWriter second;
  ASSERT_FALSE(second.open(path));
  write(second, std::vector<HistorySample>(all.begin() + 34, all.end()));
  const auto expected = query(dir.file("whole.sqlite"), {"l1_a"}, kMidnight, kMidnight + 300, 60);
  // Minutes 0 to 5 are expected; the reads after 360 s completed the last of them. Checking the
  // reference first rules out that two empty answers compare equal.
  ASSERT_EQ(expected.series[0].points.size(), 6u);
  EXPECT_EQ(query(path, {"l1_a"}, kMidnight, kMidnight + 300, 60).series[0].points,
            expected.series[0].points);
}

TEST_F(HistoryStore, AGapInTheReadsIsNeverBridged) {
  HistoryWriter w;
  ASSERT_FALSE(w.open(path));
  auto five = [](int64_t) { return 5; };
  write(w, every(kMidnight, kMidnight + 60, 4, five));
  write(w, every(kMidnight + 600, kMidnight + 900, 4, five));
  // The value is 5 on both sides, so the pause alone splits the run.
  EXPECT_EQ(rawRows(path), (std::vector<Rows>{{kMidnight, 56, 5}, {kMidnight + 600, 296, 5}}));
  std::vector<int64_t> minutes;
  const HistoryAnswer answer = query(path, {"l1_a"}, kMidnight, kMidnight + 900, 60);
  for (const auto& p : answer.series[0].points) minutes.push_back((p.t - kMidnight) / 60);
  // Minutes 1 to 9 are missing, not filled with the last value. Minute 14 has reads too, but none
  // came after 900 s to close it, so it is not in the aggregates yet.
  EXPECT_EQ(minutes, (std::vector<int64_t>{0, 10, 11, 12, 13}));
}

TEST_F(HistoryStore, PruningKeepsEachLevelForItsWindow) {
  // Raw samples are kept for one day and minutes for three. The last figure is in a longer unit
  // than days, since with 1 the hours of day 0 outlive five days.
  HistoryWriter w(HistoryRetention{1, 3, 1});
  ASSERT_FALSE(w.open(path));
  auto one = [](int64_t) { return 1; };
  for (int day : {0, 2, 5})
    write(w, every(kMidnight + day * 86400, kMidnight + day * 86400 + 7300, 10, one), 100);
  // Pruning is given the time as an argument, ten seconds after the last read of day 5.
  ASSERT_FALSE(w.prune(kMidnight + 5 * 86400 + 7300));
  // Raw only of day 5; minutes of days 2 and 5; hours of all three.
  for (auto& r : rawRows(path)) EXPECT_GE(r.t, kMidnight + 5 * 86400);
  const int64_t now = kMidnight + 5 * 86400 + 7300;
  auto points = [&](int64_t step) {
    std::vector<int64_t> days;
    // The reader has the default retention, not the writer's short one, so it does look for the
    // older data. What is absent from the answer is therefore absent from the file.
    const HistoryAnswer answer = query(path, {"l1_a"}, kMidnight, now, step, now);
    for (const auto& p : answer.series[0].points)
      if (days.empty() || days.back() != (p.t - kMidnight) / 86400)
        days.push_back((p.t - kMidnight) / 86400);
    return days;
  };
  EXPECT_EQ(points(120), (std::vector<int64_t>{2, 5}));
  EXPECT_EQ(points(3600), (std::vector<int64_t>{0, 2, 5}));
}

TEST(HistoryStep, ChosenFromTheSpanAndCappedAtTwoThousandPoints) {
  // The default retention is used, and the spans in the table end at `now`, so age alone rules out
  // no level that the span would choose.
  const HistoryRetention r;
  const int64_t now = kMidnight + 30 * 86400;
  struct Case {
    int64_t span;
    std::optional<int64_t> asked;
    int64_t step;
    HistoryLevel level;
  } cases[] = {
      {3600, std::nullopt, 0, HistoryLevel::kRaw},
      {7200, std::nullopt, 0, HistoryLevel::kRaw},
      {7201, std::nullopt, 60, HistoryLevel::kMinute},
      {3 * 86400, std::nullopt, 180, HistoryLevel::kMinute},  // 4321 minutes: capped
      {3 * 86400 + 1, std::nullopt, 3600, HistoryLevel::kHour},
      {2 * 365 * 86400, std::nullopt, 32400, HistoryLevel::kHour},
      {86400, 1, 44, HistoryLevel::kRaw},
      {86400, 60, 60, HistoryLevel::kMinute},
      {30 * 86400, 60, 1320, HistoryLevel::kMinute},
      {600, 7200, 7200, HistoryLevel::kHour},
  };
  for (const Case& c : cases) {
    const int64_t from = now - c.span;
    const HistoryStep s = chooseHistoryStep(from, now, c.asked, now, r);
    EXPECT_EQ(s, (HistoryStep{c.step, c.level})) << c.span;
    // Step 0 stands for raw runs, which have no buckets to count.
    if (s.step > 0) {
      // Buckets lie on multiples of the step, so a span may touch one more than its length
      // suggests. Counting from the rounded ends includes it.
      EXPECT_LE((floorTo(now, s.step) - floorTo(from, s.step)) / s.step + 1, kMaxHistoryPoints)
          << c.span;
    }
  }
  // Two hours, but a week back: the raw samples are gone, the minutes answer.
  EXPECT_EQ(chooseHistoryStep(now - 8 * 86400, now - 8 * 86400 + 3600, std::nullopt, now, r),
            (HistoryStep{60, HistoryLevel::kMinute}));
}

TEST_F(HistoryStore, RawSamplesPastTheCapComeInBuckets) {
  HistoryWriter w;
  ASSERT_FALSE(w.open(path));
  // The value changes with each second, so no runs form and the raw level would return thousands
  // of points.
  write(w, every(kMidnight, kMidnight + 7200, 1, [](int64_t t) { return t % 2; }), 1000);
  HistoryAnswer a =
      query(path, {"l1_a"}, kMidnight, kMidnight + 7200, std::nullopt, kMidnight + 7200);
  // Buckets of 3 s would give about 2400 points, 4 s gives about 1800. The first bucket holds 0,
  // 1, 0, 1, hence the average of 0.5.
  EXPECT_EQ(a.step, 4);
  ASSERT_LE(a.series[0].points.size(), size_t(kMaxHistoryPoints));
  EXPECT_EQ(a.series[0].points.front(), (HistoryPoint{kMidnight, 0, 0.5, 1}));
}

TEST_F(HistoryStore, GrowthOfATotalPerPeriod) {
  HistoryWriter w;
  ASSERT_FALSE(w.open(path));
  // 1000 a minute for three hours.
  write(w,
        every(
            kMidnight + 3600, kMidnight + 4 * 3600 + 120, 4,
            [](int64_t t) { return (t - kMidnight - 3600) * 1000 / 60; }, "l1_zsc_nl_kj"),
        300);
  HistoryReader reader(path, {});
  // Five boundaries make four periods. The first lies wholly before the first read, at 3600 s.
  auto [growth, err] = reader.growth("l1_zsc_nl_kj", {kMidnight, kMidnight + 3600, kMidnight + 7200,
                                                      kMidnight + 10800, kMidnight + 14400});
  ASSERT_FALSE(err);
  ASSERT_EQ(growth.size(), 4u);
  EXPECT_FALSE(growth[0]);  // nothing known before the first read
  // The first hour from its first read (0) to its last minute's greatest.
  EXPECT_EQ(growth[1], 59933);
  EXPECT_EQ(growth[2], 60000);
  EXPECT_EQ(growth[3], 60000);
  // A total that was not recorded is no error; its periods simply have no value.
  auto [unknown, err2] = reader.growth("l9_zsc_nl_kj", {kMidnight, kMidnight + 3600});
  EXPECT_FALSE(err2);
  EXPECT_EQ(unknown, (std::vector<std::optional<int64_t>>{std::nullopt}));
}

}  // namespace
}  // namespace tovrik
