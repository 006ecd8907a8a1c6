// Alarms and events below the routes: limit texts, the delayed limit watch, the latched store
// with its acknowledgements, and the tables of a real SQLite file that a restart reads back.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/config.h"
#include "platform/append_file.h"
#include "services/alarm_event_db.h"
#include "services/alarm_event_json.h"
#include "services/alarm_event_writer.h"
#include "services/alarm_limits.h"
#include "services/alarm_store.h"
#include "services/plant_alarms.h"
#include "support/manual_clock.h"
#include "support/suite_labels.h"
#include "support/tempdir.h"

namespace tovrik {
namespace {

using namespace std::chrono_literals;

// Parse yields nothing unless at least one side is present, every given side is a whole number
// text, and the lower bound is not above the upper. Blanks around either number are accepted and
// equal bounds are valid, so "7..7" allows exactly one value, while "300..9x" fails on its
// trailing character instead of being read as 9.
TEST(AlarmLimit, ReadsEitherSideOrBoth) {
  struct Case {
    const char* text;
    std::optional<AlarmLimit> want;
  };
  const Case cases[] = {
      {"300..950", AlarmLimit{300, 950}},
      {"..950", AlarmLimit{std::nullopt, 950}},
      {"300..", AlarmLimit{300, std::nullopt}},
      {" -5.5 .. 2 ", AlarmLimit{-5.5, 2}},
      {"7..7", AlarmLimit{7, 7}},
      {"..", std::nullopt},
      {"950..300", std::nullopt},
      {"300-950", std::nullopt},
      {"300..9x", std::nullopt},
      {"a..", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(AlarmLimit::Parse(c.text), c.want) << c.text;
}

// A bad entry costs only itself: the delay and the two readable limits still take effect, and the
// third key ends up both unwatched and reported.
TEST(AlarmSettings, SectionAlarmWithItsErrorsReportedWhereTheyStand) {
  test::TempDir dir;
  IniFile ini;
  // loadFile returns an error that is false on success, and write hands back the path of the file
  // it made, which the expected message below has to contain.
  ASSERT_FALSE(ini.loadFile(dir.write("t.ini",
                                      "[alarm]\n"
                                      "delay = 3\n"
                                      "l1_glgs_wd = 300..950\n"
                                      "l1_gs_yl = ..16\n"
                                      "l1_cs_wd = hot\n")));
  std::vector<ConfigProblem> problems;
  AlarmSettings s = alarmSettingsFrom(ini, &problems);
  EXPECT_EQ(s.delay, 3s);
  // Checked with ASSERT because at() throws on a missing key, which would end the test with an
  // exception instead of a readable count.
  ASSERT_EQ(s.limits.size(), 2u);
  EXPECT_EQ(s.limits.at("l1_glgs_wd"), (AlarmLimit{300, 950}));
  EXPECT_EQ(s.limits.at("l1_gs_yl"), (AlarmLimit{std::nullopt, 16}));
  ASSERT_EQ(problems.size(), 1u);
  // The 5 is the place of the bad entry counted from 1 with the section header included: header,
  // delay, two good limits, then l1_cs_wd.
  EXPECT_EQ(problems[0].text(), "配置值错误: " + dir.file("t.ini") +
                                    ":5 [alarm] l1_cs_wd = hot: "
                                    "应为 下限..上限（可省略一侧，下限不大于上限），不监视此值");

  IniFile badDelay;
  ASSERT_FALSE(badDelay.loadFile(dir.write("d.ini", "[alarm]\ndelay = -1\n")));
  // Emptied so that the count below covers the second file alone.
  problems.clear();
  // A negative delay is not clamped to zero; the default replaces it and the problem names the
  // key.
  EXPECT_EQ(alarmSettingsFrom(badDelay, &problems).delay, AlarmSettings::kDefaultDelay);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].key, "delay");
}

// Three sources for the path: derived from dirData when the key is absent, kept empty when the key
// is there without a value, and taken as written when it has one. An absent and an empty key must
// therefore stay distinguishable.
TEST(HistoryFile, DefaultsToTheDataDirectoryAndEmptyMeansNone) {
  test::TempDir dir;
  IniFile ini;
  ASSERT_FALSE(ini.loadFile(dir.write("a.ini", "[common]\ndirData = d/\n")));
  EXPECT_EQ(configFromIni(ini, dir.path()).historyFile, "d/history.sqlite");
  IniFile none;
  ASSERT_FALSE(none.loadFile(dir.write("b.ini", "[history]\nfile =\n")));
  EXPECT_EQ(configFromIni(none, dir.path()).historyFile, "");
  IniFile own;
  ASSERT_FALSE(own.loadFile(dir.write("c.ini", "[history]\nfile = /var/h.db\n")));
  EXPECT_EQ(configFromIni(own, dir.path()).historyFile, "/var/h.db");
}

// Every change the store tells, in order.
struct Told {
  // Holds copies, so each entry shows the alarm as it was when the change was told, even after the
  // store has moved on.
  std::vector<std::pair<Alarm, AlarmChange>> changes;
  void watch(AlarmStore& store) {
    // The observer captures this, so a Told has to stay where it is and outlive the last change
    // the store can tell.
    store.setObserver([this](const Alarm& a, AlarmChange c) { changes.emplace_back(a, c); });
  }
};

// Time is passed in with each reading, so the test steps through the delay without sleeping. The
// wait counts from the first reading outside the range, and one reading inside it starts the count
// afresh.
TEST(LimitWatch, RaisesAfterTheValueStayedOutsideForTheDelayAndClearsTheSameWay) {
  AlarmStore store;
  Told told;
  told.watch(store);
  test::ManualClock clock;
  AlarmSettings settings;
  settings.delay = 10s;
  settings.limits["l1_glgs_wd"] = {300, 950};
  LimitWatch watch(store, settings);

  const WallTime t0 = clock.now();
  // A short excursion raises nothing and starts the wait again.
  watch.values({{"l1_glgs_wd", int32_t{960}}}, t0);
  // At 9 s the value is back inside, which ends the first wait. The next one begins at 12 s, so
  // the reading at 21 s has been outside for 9 s only, one short of the 10 s delay.
  watch.values({{"l1_glgs_wd", int32_t{900}}}, t0 + 9s);
  watch.values({{"l1_glgs_wd", int32_t{960}}}, t0 + 12s);
  watch.values({{"l1_glgs_wd", int32_t{970}}}, t0 + 21s);
  EXPECT_TRUE(told.changes.empty());
  // A marker in between keeps the state; other keys are not watched.
  watch.values({{"l1_glgs_wd", std::string("-X-")}, {"l1_other", int32_t{99999}}}, t0 + 21s);
  // 22 s minus 12 s is exactly the delay, and reaching it is enough. The alarm carries the reading
  // and the time of this moment, 980 at 22 s, not the 960 at 12 s that began the wait.
  watch.values({{"l1_glgs_wd", int32_t{980}}}, t0 + 22s);
  ASSERT_EQ(told.changes.size(), 1u);
  // A reference into the vector, good only until the next change is told, since a later
  // emplace_back may move the elements. That is why the later checks index the vector again.
  const Alarm& raised = told.changes[0].first;
  EXPECT_EQ(told.changes[0].second, AlarmChange::kRaised);
  EXPECT_EQ(raised.kind, "limit");
  EXPECT_EQ(raised.key, "l1_glgs_wd");
  EXPECT_EQ(raised.gl, "l1");
  EXPECT_EQ(raised.value, 980);
  EXPECT_EQ(raised.raised, unixSeconds(t0 + 22s));
  EXPECT_EQ(raised.text, "l1_glgs_wd 高于上限950: 980");

  // Outside on the other side is still the same alarm.
  watch.values({{"l1_glgs_wd", int32_t{100}}}, t0 + 30s);
  // Clearing waits just as long: the first reading inside comes at 40 s, 49 s is still 9 s in, and
  // 50 s completes the 10 s. The drop to 100 at 30 s is below 300 and so did not count as a
  // return.
  watch.values({{"l1_glgs_wd", int32_t{500}}}, t0 + 40s);
  watch.values({{"l1_glgs_wd", int32_t{500}}}, t0 + 49s);
  EXPECT_EQ(told.changes.size(), 1u);
  watch.values({{"l1_glgs_wd", int32_t{500}}}, t0 + 50s);
  ASSERT_EQ(told.changes.size(), 2u);
  EXPECT_EQ(told.changes[1].second, AlarmChange::kCleared);
  EXPECT_EQ(told.changes[1].first.cleared, unixSeconds(t0 + 50s));
  EXPECT_TRUE(store.active().empty());
}

TEST(LimitWatch, AnAlarmKeptOverARestartStaysOneAlarmWhileTheValueIsStillOutside) {
  AlarmStore before;
  const WallTime t0 = test::ManualClock().now();
  // The second raise below takes the id after this one, so id + 1 is the last id given and is what
  // restore receives as the starting point for new ids.
  const int64_t id = before.raise({"limit", "l1_x", "l1", "", "l1_x 低于下限5: 1", 1}, t0);
  before.raise({"comm", "l2", "l2", "", "l2 通讯中断", std::nullopt}, t0);

  AlarmStore after;
  after.restore(before.active(), id + 1);
  Told told;
  // Attached after the restore, so the list holds only what the watch and the later calls cause.
  told.watch(after);
  AlarmSettings settings;
  // With no delay the first reading on either side acts at once, so a second alarm for the
  // restored one would show up immediately.
  settings.delay = 0s;
  settings.limits["l1_x"] = {5, std::nullopt};
  LimitWatch watch(after, settings);
  // The value 2 is still below 5 and the store already holds an active alarm for this key, so
  // nothing is told. The restored comm alarm also stays, as the count of two shows.
  watch.values({{"l1_x", int32_t{2}}}, t0 + 60s);
  EXPECT_TRUE(told.changes.empty());
  ASSERT_EQ(after.active().size(), 2u);
  // A new alarm takes an id after the last one given.
  EXPECT_EQ(after.raise({"serial", "485", "", "", "x", std::nullopt}, t0 + 61s), id + 2);
  // A value equal to the limit counts as inside, so 5 clears the alarm. Its change comes second
  // because the serial alarm raised just before was told first, and it carries the id from before
  // the restart.
  watch.values({{"l1_x", int32_t{5}}}, t0 + 62s);
  ASSERT_EQ(told.changes.size(), 2u);
  EXPECT_EQ(told.changes[1].first.id, id);
  EXPECT_EQ(told.changes[1].second, AlarmChange::kCleared);
}

TEST(AlarmStore, AcknowledgesOneOrAllAndKeepsTheLastClearedOnes) {
  AlarmStore store;
  const WallTime t0 = test::ManualClock().now();
  const int64_t a = store.raise({"comm", "l1", "l1", "", "l1 通讯中断", std::nullopt}, t0);
  // Kind and key together identify an active alarm: raising it again returns the same id. Once it
  // is cleared, the same pair gets a new id, as b shows.
  EXPECT_EQ(store.raise({"comm", "l1", "l1", "", "again", std::nullopt}, t0 + 1s), a);
  EXPECT_TRUE(store.clear("comm", "l1", t0 + 5s));
  // The result tells whether an active alarm was ended, so a repeated clear gives false.
  EXPECT_FALSE(store.clear("comm", "l1", t0 + 6s));
  const int64_t b = store.raise({"comm", "l1", "l1", "", "l1 通讯中断", std::nullopt}, t0 + 7s);
  EXPECT_NE(a, b);

  Alarm acked;
  // The alarm was cleared before this call; an acknowledgement still reaches it among the recent
  // ones.
  EXPECT_EQ(store.ack(a, "10.0.0.5", t0 + 8s, &acked), AlarmStore::AckResult::kAcked);
  EXPECT_EQ(acked.acked, unixSeconds(t0 + 8s));
  EXPECT_EQ(acked.acked_by, "10.0.0.5");
  // The first acknowledgement stands: a second caller is told so and the recorded name stays that
  // of the first.
  EXPECT_EQ(store.ack(a, "10.0.0.6", t0 + 9s), AlarmStore::AckResult::kAlreadyAcked);
  EXPECT_EQ(store.ack(999, "x", t0), AlarmStore::AckResult::kNoSuchAlarm);
  EXPECT_EQ(store.recent()[0].acked_by, "10.0.0.5");

  // Returns only the alarms this call acknowledged. a already had its acknowledgement, which
  // leaves b, and the repeated call finds nothing.
  std::vector<Alarm> all = store.ackAll("127.0.0.1", t0 + 10s);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, b);
  EXPECT_TRUE(store.ackAll("127.0.0.1", t0 + 11s).empty());

  // The clear times rise with the key, giving the cleared alarms a definite order. 250 are pushed
  // through so that the bound on kept ones takes effect.
  for (int i = 0; i < 250; ++i) {
    store.raise({"file", std::to_string(i), "", "", "f", std::nullopt}, t0 + 20s);
    store.clear("file", std::to_string(i), t0 + 20s + std::chrono::seconds(i));
  }
  std::vector<Alarm> recent = store.recent();
  ASSERT_EQ(recent.size(), AlarmStore::kRecentCleared);
  // The list runs newest first. Keys 249 down to 50 are 200 entries; keys 0 to 49 and the cleared
  // comm alarm from above have been pushed out.
  EXPECT_EQ(recent.front().key, "249");
  EXPECT_EQ(recent.back().key, "50");
}

TEST(PlantAlarms, AFileThatCannotBeWrittenIsAnAlarmUntilItIsWrittenAgain) {
  test::TempDir dir;
  PlantAlarms alarms;
  // The parent directory does not exist and AppendFile does not create it, so the open fails and
  // raises an alarm keyed by the full path.
  const std::string path = dir.file("later/pl.csv");
  EXPECT_TRUE(AppendFile(path, "x\n", &alarms));
  EXPECT_TRUE(alarms.store().isActive("file", path));
  std::filesystem::create_directory(dir.file("later"));
  // The successful append itself clears the alarm; nothing else tells the store that the path
  // works again.
  EXPECT_FALSE(AppendFile(path, "x\n", &alarms));
  EXPECT_FALSE(alarms.store().isActive("file", path));
}

TEST(AlarmJson, NullWhereNotSetAndTheChangeForRedis) {
  Alarm a;
  a.id = 3;
  a.kind = "comm";
  a.key = "l1";
  a.gl = "l1";
  a.text = "l1 通讯中断";
  a.raised = 1700000000;
  // Compared as exact text, with keys in alphabetical order because the default nlohmann object
  // sorts them. Unset times and value, and the blank acked_by and sb, come out as null.
  EXPECT_EQ(alarmsJson({a}),
            "[{\"acked\":null,\"acked_by\":null,\"cleared\":null,\"gl\":\"l1\",\"id\":3,"
            "\"key\":\"l1\",\"kind\":\"comm\",\"raised\":1700000000,\"sb\":null,"
            "\"text\":\"l1 通讯中断\",\"value\":null}]");
  a.value = 960.5;
  a.cleared = 1700000010;
  // Parsed back here, so the check does not depend on key order or on how the number is spelled.
  nlohmann::json j = nlohmann::json::parse(alarmChangeJson(a, AlarmChange::kCleared));
  EXPECT_EQ(j["change"], "clear");
  EXPECT_EQ(j["value"], 960.5);
  EXPECT_EQ(j["cleared"], 1700000010);

  // The positional order is time, source, gl, sb, action, value, result, as the expected JSON
  // below confirms; all but the time are strings, so swapped fields would still compile.
  Event e{1700000001, "redis", "l1", "1", "sdpl", "4000", "ok"};
  EXPECT_EQ(eventsJson({e}),
            "[{\"action\":\"sdpl\",\"gl\":\"l1\",\"result\":\"ok\",\"sb\":\"1\","
            "\"source\":\"redis\",\"t\":1700000001,\"value\":\"4000\"}]");
}

// Builds an alarm whose key differs by id. acked_by is filled only together with acked, so the two
// agree, and sb is left at its default.
Alarm alarmAt(int64_t id, int64_t raised, std::optional<int64_t> cleared,
              std::optional<int64_t> acked) {
  Alarm a;
  a.id = id;
  a.kind = "limit";
  a.key = "l1_k" + std::to_string(id);
  a.gl = "l1";
  a.text = "t";
  a.value = 1.5;
  a.raised = raised;
  a.cleared = cleared;
  a.acked = acked;
  if (acked) a.acked_by = "127.0.0.1";
  return a;
}

TEST(AlarmEventDb, KeepsWhatARestartNeedsAndAnswersHistory) {
  test::TempDir dir;
  const std::string path = dir.file("history.sqlite");
  {
    // The inner scope closes this database before the second one opens the same file, so
    // everything checked afterwards has come back from disk.
    AlarmEventDb db;
    ASSERT_FALSE(db.open(path));
    ASSERT_FALSE(db.write({
        alarmAt(1, 100, 200, 210),           // over and seen
        alarmAt(2, 150, 160, std::nullopt),  // over, not seen
        alarmAt(3, 300, std::nullopt, 305),  // still on, seen
        alarmAt(4, 400, std::nullopt, std::nullopt),
        Event{110, "127.0.0.1", "l1", "1", "start", "", "ok"},
        Event{120, "redis", "l2", "1", "sdpl", "4000", "TxErr"},
        Event{130, "tovrik", "", "", "stop", "v1", "ok"},
    }));
    // A late write of an older state undoes neither the clear nor the acknowledgement.
    ASSERT_FALSE(db.write({alarmAt(1, 100, std::nullopt, std::nullopt)}));
    // Acknowledge-all reaches alarms up to its id only.
    ASSERT_FALSE(db.write({AlarmAckAll{3, 500, "10.1.1.1"}}));
  }
  AlarmEventDb db;
  ASSERT_FALSE(db.open(path));
  auto [kept, err] = db.kept(200);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(kept.lastId, 4);
  std::map<int64_t, Alarm> byId;
  // Indexed by id so that the checks do not depend on the order in which kept returns the alarms.
  for (const Alarm& a : kept.alarms) byId[a.id] = a;
  ASSERT_EQ(byId.size(), 4u);
  EXPECT_EQ(byId[1].cleared, 200);
  EXPECT_EQ(byId[1].acked, 210);
  EXPECT_EQ(byId[1].acked_by, "127.0.0.1");
  // Acknowledge-all ran with id 3 at time 500. Alarms 1 and 3 already had theirs and keep 210 and
  // 305, alarm 2 receives 500, and alarm 4 lies above the id.
  EXPECT_EQ(byId[2].acked, 500);
  EXPECT_EQ(byId[2].acked_by, "10.1.1.1");
  EXPECT_EQ(byId[3].acked, 305);
  EXPECT_FALSE(byId[4].acked);
  EXPECT_FALSE(byId[4].cleared);
  EXPECT_EQ(byId[4].value, 1.5);
  EXPECT_EQ(byId[4].sb, "");

  // Active at some time within [155, 350]: 1 (100-200), 2 (150-160), 3 (from 300); not 4.
  auto [hist, herr] = db.alarms(155, 350, 1000);
  ASSERT_FALSE(herr);
  std::vector<int64_t> ids;
  for (const Alarm& a : hist) ids.push_back(a.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{3, 2, 1}));
  // Alarm 1 ended at 200 and falls just outside, while 3 has no end and therefore still counts
  // although it was raised before the range. Results come with the highest id first.
  auto [late, lerr] = db.alarms(201, 1000, 1000);
  ids.clear();
  for (const Alarm& a : late) ids.push_back(a.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{4, 3}));

  auto [events, eerr] = db.events(0, 1000, "", 1000);
  ASSERT_FALSE(eerr);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].action, "stop");
  EXPECT_EQ(events[2].action, "start");
  auto [l2, l2err] = db.events(0, 1000, "l2", 1000);
  ASSERT_EQ(l2.size(), 1u);
  EXPECT_EQ(l2[0].result, "TxErr");
  EXPECT_EQ(l2[0].value, "4000");
  // Only the event at 120 lies between 111 and 125. The last argument caps the number of rows, as
  // the next call shows by getting two of the three.
  EXPECT_EQ(db.events(111, 125, "", 1000).first.size(), 1u);
  EXPECT_EQ(db.events(0, 1000, "", 2).first.size(), 2u);
}

TOVRIK_SUITE_LABELS(AlarmEventWriter, threads);

TEST(AlarmEventWriter, DrainsOnItsTaskAndDropsBeyondItsBound) {
  test::TempDir dir;
  AlarmEventDb db;
  ASSERT_FALSE(db.open(dir.file("h.sqlite")));
  std::vector<std::string> published;
  // The publish callback can run on the writer's thread, so the list it fills needs a lock.
  std::mutex mu;
  AlarmEventWriter writer(db, [&](const std::string& p) {
    std::lock_guard g(mu);
    published.push_back(p);
  });
  // No task is draining yet, so the queue fills exactly to its bound. The next push is then
  // refused and counted, without blocking the caller.
  for (size_t i = 0; i < AlarmEventWriter::kMaxQueued; ++i)
    ASSERT_TRUE(writer.push(Event{static_cast<int64_t>(i), "redis", "l1", "1", "stop", "", "ok"}));
  EXPECT_FALSE(writer.push(Event{}));
  EXPECT_EQ(writer.dropped(), 1u);

  // Writes out the full queue on this thread, which makes room for the alarm pushed next.
  ASSERT_FALSE(writer.flush());
  ASSERT_TRUE(writer.push(alarmAt(1, 100, std::nullopt, std::nullopt), "{\"id\":1}"));
  std::jthread task([&](std::stop_token stop) { writer.run(stop); });
  // The stop may arrive before run has begun; what is already queued must be written and published
  // all the same. The join then ensures that run has finished before the results are read.
  task.request_stop();
  task.join();
  EXPECT_EQ(db.events(0, 1 << 20, "", 100000).first.size(), AlarmEventWriter::kMaxQueued);
  EXPECT_EQ(db.alarms(0, 1000, 10).first.size(), 1u);
  std::lock_guard g(mu);
  EXPECT_EQ(published, std::vector<std::string>{"{\"id\":1}"});
}

}  // namespace
}  // namespace tovrik
