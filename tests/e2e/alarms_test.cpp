// Alarms and the event log of the controller as a process: a board played by the test on a
// pty, a real redis-server and the database file in the data directory. A limit alarm raised
// after the delay and cleared, a silent board's communication alarm with its times, an
// acknowledgement allowed and refused by the allowlist, alarms kept over a restart, and every
// command in the event log with its source and its real outcome.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/redis_client.h"
#include "platform/sqlite_db.h"
#include "support/checks.h"
#include "support/plant_rig.h"
#include "support/raw_http.h"
#include "support/suite_labels.h"

namespace tovrik::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Fixed reads 0x40 and 0x44 carry the watched value in their byte 1; 0x43 and 0x47 the run
// and alarm words.
const char* const kAlarmsFormular =
    "[kzb:1]\n"
    "res40 = 1-,l1_glgs_wd:1u\nres41 = 1-,l1_x41:1u\nres42 = 1-,l1_x42:1u\n"
    "res43 = 2-,l1_yx_ztw:1u,l1_bj_ztw:1u,l1_1_pl:2u\n"
    "bpqFc = 1:43-30--\n";

// A board that answers what the test sets, or nothing at all while silent; its commands may
// be left unanswered on their own.
class AlarmBoard {
 public:
  explicit AlarmBoard(PtyPair& pty) : pty_(pty), thread_([this] { run(); }) {}
  // The flag must be set before the join, or run() would not end. The thread looks at it between
  // reads of at most 20 ms, and is gone before the members it uses are destroyed.
  ~AlarmBoard() {
    stop_ = true;
    thread_.join();
  }
  // Sent as a single byte, so a test must keep it within 0 to 255.
  std::atomic<int> value{50};
  std::atomic<int> runWord{0x80};  // inverter 1 (slot 0) runs
  std::atomic<int> alarmWord{0};
  // Withholds each reply, to fixed reads as well as commands, yet requests are still consumed and
  // a 0x37 command still changes the run word.
  std::atomic<bool> silent{false};
  // Leaves fixed reads answered, so the boiler stays connected while its commands fail.
  std::atomic<bool> commandsUnanswered{false};
  std::atomic<int> fixedReads{0};

 private:
  // Collects one request at a time from the pty, builds the reply its code calls for, and sends it
  // unless the test holds it back.
  void run() {
    Bytes f;
    while (!stop_) {
      // The length is known only from the second byte: 4 bytes for code 0x80, otherwise 6. So two
      // bytes are asked for first, then just the missing ones: with 2 of 6 present, 4 more. Bytes
      // of a following request stay in the pty.
      size_t want = f.size() < 2 ? 2 : (f[1] == 0x80 ? 4 : 6);
      Bytes got = pty_.read(want - f.size(), 20ms);
      f.insert(f.end(), got.begin(), got.end());
      // The length is worked out again, since the code byte may have arrived in this very read. An
      // incomplete request keeps its bytes and goes round once more, past the stop test.
      if (f.size() < 2 || f.size() < (f[1] == 0x80 ? 4u : 6u)) continue;
      const uint8_t fc = f[1];
      Bytes reply;
      if (fc >= 0x40 && fc <= 0x47) {
        // Bytes that no switch of the test controls keep this constant filler, so they do not
        // change from one read to the next.
        reply.assign(23, 0x11);
        reply[0] = f[0];
        // 0x44 to 0x47 repeat the headers of 0x40 to 0x43.
        if (fc == 0x40 || fc == 0x44) reply[1] = static_cast<uint8_t>(value.load());
        if (fc == 0x43 || fc == 0x47) {
          reply[2] = static_cast<uint8_t>(runWord.load());
          reply[3] = static_cast<uint8_t>(alarmWord.load());
        }
      } else if (!commandsUnanswered) {
        // The commanded run word becomes the board's own and shows in its next 0x43 or 0x47 reply.
        // An unanswered command does not get here, so it leaves the inverter as it was.
        if (fc == 0x37) runWord = f[2];
        reply = {f[0], 'O', 'K'};
      }
      if (!silent && !reply.empty()) {
        if (fc >= 0x40 && fc <= 0x47) ++fixedReads;
        pty_.write(reply);
      }
      // Done whether or not a reply went out, so that the next read starts at the beginning of a
      // request.
      f.clear();
    }
  }
  PtyPair& pty_;
  std::atomic<bool> stop_{false};
  // Must stay the last member: the constructor starts the thread at once, and run() uses the
  // members declared above it.
  std::thread thread_;
};

// Whole seconds, rounded down, to compare directly with the times in the alarm and event
// documents.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TOVRIK_SUITE_LABELS(AlarmsE2e, threads);

class AlarmsE2e : public ::testing::Test, protected PlantRig {
 protected:
  // A Redis of the suite's own is needed because one test stops and restarts the server.
  AlarmsE2e() : PlantRig(Redis::kPrivate) {}
  void SetUp() override {
    // The limit has no lower end, so 50 and 60 are inside it and 150 is outside. The database
    // number 2 is the one the tests pass to redis().run.
    configure(
        "start-485 = COM1:1\n"
        "[common]\ntxErrMaxTimes = 2\n" +
            redisSection(2) + "[alarm]\ndelay = 1\nl1_glgs_wd = ..100\n",
        kAlarmsFormular);
  }
  // Ready means that HTTP answers, not that the board has been polled; the tests therefore go on
  // to wait for a decoded value in Redis.
  void start() {
    port = freePort();
    // The new process is started before the old handle is released, so a test that restarts the
    // controller must stop the first one itself.
    ctl = startController();
    ASSERT_TRUE(waitFor([&] { return get("/gl/alarms").status == 200; }, 30s)) << ctl->out();
  }
  RawReply get(const std::string& target) { return rawGet(port, target); }
  json getJson(const std::string& target) {
    RawReply r = get(target);
    // A status other than 200 marks the test as failed but lets it run on. The null document
    // returned then holds no alarms, so waitAlarm simply tries again.
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return r.status == 200 ? json::parse(r.body) : json();
  }
  // `source` is the local address the request comes from, which is what the allowlist judges; left
  // empty, the controller sees 127.0.0.1.
  RawReply post(const std::string& target, const std::string& body,
                const std::string& source = "") {
    return rawHttp("127.0.0.1", port,
                   "POST " + target +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body,
                   source);
  }
  // The alarm of `kind` and `key` in the list `which` ("active" or "recent") once it is
  // there.
  json waitAlarm(const std::string& which, const std::string& kind, const std::string& key,
                 std::chrono::seconds deadline = 30s) {
    // Stays null when the deadline passes, as the result of waitFor is not used; callers have to
    // test is_null().
    json found;
    waitFor(
        [&] {
          json doc = getJson("/gl/alarms");
          for (const json& a : doc[which])
            if (a["kind"] == kind && a["key"] == key) {
              found = a;
              return true;
            }
          return false;
        },
        deadline);
    return found;
  }
  std::string errLog() {
    std::string all;
    // Directory order is unspecified, so the joined text can show that a record exists but not
    // which of two came first.
    for (const auto& e : std::filesystem::directory_iterator(dir.file("logs")))
      if (e.path().filename().string().rfind("tovrik.log.", 0) == 0) all += readFile(e.path());
    return all;
  }

  std::unique_ptr<BackgroundProcess> ctl;
};

TEST_F(AlarmsE2e, ALimitAlarmIsRaisedAfterTheDelayAndClearedTheSameWay) {
  RedisClient listener(redis().addr(), 0, "");
  // Subscribed before the controller runs, as Redis keeps no published message for later
  // subscribers. Channels are not tied to a database, so listening on 0 works although the values
  // are in 2.
  std::unique_ptr<RedisSubscriber> topic = listener.subscribe({"topic:alarm"});
  AlarmBoard board(serial.add("COM1"));
  start();
  // Seeing 50 in Redis shows that the whole path from board to store works, and 50 is inside the
  // limit, so no alarm may be active yet.
  ASSERT_TRUE(waitFor([&] { return redis().run({"GET", "l1_glgs_wd"}, 2) == "50"; }));
  EXPECT_TRUE(getJson("/gl/alarms")["active"].empty());

  // Taken before the value changes. The value must stay outside for the 1 s delay, so a change in
  // second 100 can raise the alarm in second 101 at the earliest.
  const int64_t outsideFrom = unixNow();
  board.value = 150;
  json raised = waitAlarm("active", "limit", "l1_glgs_wd");
  ASSERT_FALSE(raised.is_null()) << getJson("/gl/alarms").dump();
  EXPECT_GE(raised["raised"].get<int64_t>(), outsideFrom + 1);
  EXPECT_EQ(raised["value"], 150);
  EXPECT_EQ(raised["gl"], "l1");
  EXPECT_TRUE(raised["cleared"].is_null());
  EXPECT_TRUE(raised["acked"].is_null());
  EXPECT_EQ(raised["text"], "l1_glgs_wd 高于上限100: 150");

  const int64_t insideFrom = unixNow();
  board.value = 60;
  json cleared = waitAlarm("recent", "limit", "l1_glgs_wd");
  ASSERT_FALSE(cleared.is_null());
  // Clearing moves the same alarm to the other list; a new id would mean that a second alarm had
  // been made.
  EXPECT_EQ(cleared["id"], raised["id"]);
  EXPECT_GE(cleared["cleared"].get<int64_t>(), insideFrom + 1);
  EXPECT_TRUE(getJson("/gl/alarms")["active"].empty());

  // The error log, Redis and the database each have both changes.
  const std::string id = std::to_string(raised["id"].get<int64_t>());
  // Only the clear record is waited for; the raise was logged before it, so the next check can
  // look straight away.
  EXPECT_TRUE(waitFor([&] { return errLog().find("报警消除: " + id) != std::string::npos; }))
      << errLog();
  EXPECT_NE(errLog().find("报警: " + id + " limit l1_glgs_wd"), std::string::npos);
  std::vector<std::string> changes;
  // Other kinds of alarm may arrive on the topic and are passed over. If 20 s go by without a
  // message the loop ends, and the comparison below fails on the short list.
  while (changes.size() < 2) {
    std::optional<RedisMessage> m = topic->next(20s);
    if (!m) break;
    json j = json::parse(m->payload);
    if (j["kind"] == "limit") changes.push_back(j["change"]);
  }
  EXPECT_EQ(changes, (std::vector<std::string>{"raise", "clear"}));

  SqliteDb db;
  // open() returns an error, so false means success.
  ASSERT_FALSE(db.open(dir.file("data/history.sqlite")));
  // Polled, so the test does not depend on the row being written before the HTTP list shows the
  // change.
  EXPECT_TRUE(waitFor([&] {
    SqliteStatement st = db.prepare("SELECT cleared FROM alarm WHERE id = " + id);
    return st.step() == SqliteStatement::Step::kRow && !st.isNull(0);
  }));
}

TEST_F(AlarmsE2e, ASilentBoardRaisesACommunicationAlarmAndClearsItWhenItAnswersAgain) {
  AlarmBoard board(serial.add("COM1"));
  start();
  ASSERT_TRUE(waitFor([&] { return redis().run({"GET", "l1_glgs_wd"}, 2) == "50"; }));

  const int64_t silentFrom = unixNow();
  board.silent = true;
  json lost = waitAlarm("active", "comm", "l1");
  ASSERT_FALSE(lost.is_null());
  EXPECT_GE(lost["raised"].get<int64_t>(), silentFrom);
  EXPECT_EQ(lost["text"], "l1 通讯中断");
  // The store marks the boiler's values disconnected (Redis keeps the last value until it
  // expires).
  EXPECT_TRUE(waitFor([&] {
    json rtd = getJson("/gl/rtd");
    return rtd.contains("l1_glgs_wd") && rtd["l1_glgs_wd"] == "-X-";
  }));

  std::this_thread::sleep_for(2s);  // some time in the outage, so the two times differ
  const int64_t backFrom = unixNow();
  board.silent = false;
  json back = waitAlarm("recent", "comm", "l1");
  ASSERT_FALSE(back.is_null());
  EXPECT_EQ(back["id"], lost["id"]);
  EXPECT_EQ(back["raised"], lost["raised"]);
  EXPECT_GE(back["cleared"].get<int64_t>(), backFrom);
  EXPECT_LE(back["cleared"].get<int64_t>(), unixNow());
  EXPECT_LT(back["raised"].get<int64_t>(), back["cleared"].get<int64_t>());

  // The history shows it for a span within the outage, not for one before it.
  json within = getJson("/gl/alarms?from=" + std::to_string(backFrom - 1) +
                        "&to=" + std::to_string(backFrom - 1));
  // The one-second span lies inside the outage thanks to the pause above: with the alarm raised at
  // 100, backFrom is at least 102 and the span is 101 or later.
  ASSERT_EQ(within.size(), 1u) << within.dump();
  EXPECT_EQ(within[0]["id"], lost["id"]);
  EXPECT_TRUE(getJson("/gl/alarms?from=0&to=" + std::to_string(silentFrom - 5)).empty());
  EXPECT_EQ(get("/gl/alarms?from=yesterday").status, 400);
}

TEST_F(AlarmsE2e, AnInverterAlarmBitRaisesAndClearsItsAlarm) {
  AlarmBoard board(serial.add("COM1"));
  start();
  ASSERT_TRUE(waitFor([&] { return redis().run({"GET", "l1_1_runing"}, 2) == "1"; }));
  // The same bit that marks inverter 1 as running in the run word marks it here in the alarm word.
  board.alarmWord = 0x80;
  json on = waitAlarm("active", "bpq", "l1_1");
  ASSERT_FALSE(on.is_null()) << getJson("/gl/alarms").dump();
  EXPECT_EQ(on["gl"], "l1");
  EXPECT_EQ(on["sb"], "1");
  EXPECT_EQ(on["text"], "l1 变频器1 报警");
  board.alarmWord = 0;
  json off = waitAlarm("recent", "bpq", "l1_1");
  ASSERT_FALSE(off.is_null());
  EXPECT_EQ(off["id"], on["id"]);
}

TEST_F(AlarmsE2e, RedisLostAndBackIsAnAlarmThatTheDatabaseKeeps) {
  AlarmBoard board(serial.add("COM1"));
  start();
  ASSERT_TRUE(waitFor([&] { return redis().run({"GET", "l1_glgs_wd"}, 2) == "50"; }));
  redis().stop();
  // The alarm's key is the server's address. It is read over HTTP, which has to keep answering
  // while Redis is down.
  json lost = waitAlarm("active", "redis", redis().addr());
  ASSERT_FALSE(lost.is_null()) << getJson("/gl/alarms").dump();
  redis().start();
  // The same key is expected again, so the server must come back on its former address.
  json back = waitAlarm("recent", "redis", redis().addr());
  ASSERT_FALSE(back.is_null());
  EXPECT_EQ(back["id"], lost["id"]);
}

TEST_F(AlarmsE2e, WithoutADatabaseAlarmsAndEventsLiveInMemoryAndTheErrorLogSaysSo) {
  // dir.write replaces the file, so the existing settings are read and written back with the new
  // section after them. An empty file name turns the database off, and it must be in place before
  // the start.
  dir.write("tovrik.ini", readFile(dir.file("tovrik.ini")) + "[history]\nfile =\n");
  AlarmBoard board(serial.add("COM1"));
  start();
  ASSERT_TRUE(waitFor([&] { return redis().run({"GET", "l1_glgs_wd"}, 2) == "50"; }));
  board.silent = true;
  json lost = waitAlarm("active", "comm", "l1");
  ASSERT_FALSE(lost.is_null());
  // The communication alarm is the only one open, so "all" counts exactly one.
  EXPECT_EQ(post("/gl/alarms/ack", "id=all").body, "{\"acked\":1}");
  json events = getJson("/gl/events");
  ASSERT_GE(events.size(), 2u) << events.dump();
  // Events are listed newest first, which puts the acknowledgement at the front and the
  // controller's own start at the back.
  EXPECT_EQ(events[0]["action"], "ack");
  EXPECT_EQ(events.back()["action"], "start");
  EXPECT_NE(errLog().find("报警与事件只在内存中，不保存"), std::string::npos) << errLog();
  EXPECT_FALSE(fileExists(dir.file("data/history.sqlite")));
}

TEST_F(AlarmsE2e, ADamagedDatabaseIsMovedAsideAndANewOneKeepsTheAlarms) {
  // A file of plain letters has no SQLite header, so it cannot be opened as a database; it must be
  // there before the controller starts.
  dir.write("data/history.sqlite", std::string(8192, 'x'));
  AlarmBoard board(serial.add("COM1"));
  start();
  ASSERT_TRUE(waitFor([&] { return redis().run({"GET", "l1_glgs_wd"}, 2) == "50"; }));
  bool movedAside = false;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("data")))
    movedAside |= e.path().filename().string().rfind("history.sqlite.damaged-", 0) == 0;
  EXPECT_TRUE(movedAside);
  board.silent = true;
  json lost = waitAlarm("active", "comm", "l1");
  ASSERT_FALSE(lost.is_null());
  SqliteDb db;
  ASSERT_FALSE(db.open(dir.file("data/history.sqlite")));
  EXPECT_TRUE(waitFor([&] {
    SqliteStatement st = db.prepare("SELECT COUNT(*) FROM alarm WHERE kind = 'comm'");
    // Exactly one row: further failed reads during the same silence must not add another alarm.
    return st.step() == SqliteStatement::Step::kRow && st.int64(0) == 1;
  }));
}

TEST_F(AlarmsE2e, OnlyClientsTheControlAllowlistAdmitsAcknowledge) {
  AlarmBoard board(serial.add("COM1"));
  start();
  ASSERT_TRUE(waitFor([&] { return redis().run({"GET", "l1_glgs_wd"}, 2) == "50"; }));
  board.silent = true;
  json lost = waitAlarm("active", "comm", "l1");
  ASSERT_FALSE(lost.is_null());
  const std::string id = std::to_string(lost["id"].get<int64_t>());

  RawReply refused = post("/gl/alarms/ack", "id=" + id, "127.0.0.2");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "您的IP【127.0.0.2】未授权此操作，请联系管理员");
  EXPECT_TRUE(waitAlarm("active", "comm", "l1")["acked"].is_null());
  // This and the next two requests come from the admitted address, so the allowlist does not hide
  // their own errors: wrong method, malformed id, unknown id.
  EXPECT_EQ(get("/gl/alarms/ack?id=" + id).status, 405);
  EXPECT_EQ(post("/gl/alarms/ack", "id=x").status, 400);
  EXPECT_EQ(post("/gl/alarms/ack", "id=99999").status, 404);

  const int64_t before = unixNow();
  RawReply ok = post("/gl/alarms/ack", "id=" + id);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"acked\":1}");
  // Still in the active list, because the board is still silent: an acknowledgement does not end
  // the condition.
  json acked = waitAlarm("active", "comm", "l1");
  EXPECT_EQ(acked["acked_by"], "127.0.0.1");
  EXPECT_GE(acked["acked"].get<int64_t>(), before);
  // Only alarms not yet acknowledged are counted, and the one active alarm already is.
  EXPECT_EQ(post("/gl/alarms/ack", "id=all").body, "{\"acked\":0}");

  json ackEvent;
  ASSERT_TRUE(waitFor([&] {
    // Without a break the last match stays, the oldest in a newest-first list, so an "ack" event
    // left by the refused request would turn up in the checks below.
    for (const json& e : getJson("/gl/events"))
      if (e["action"] == "ack") ackEvent = e;
    return !ackEvent.is_null();
  }));
  EXPECT_EQ(ackEvent["source"], "127.0.0.1");
  EXPECT_EQ(ackEvent["value"], id);
  EXPECT_EQ(ackEvent["gl"], "l1");
  EXPECT_EQ(ackEvent["result"], "ok");
  EXPECT_NE(errLog().find("报警确认: " + id), std::string::npos);
}

TEST_F(AlarmsE2e, ARestartKeepsActiveAndUnacknowledgedAlarmsAsTheyWere) {
  // The board outlives both runs of the controller; only the controller is restarted, and the
  // board stays silent throughout.
  AlarmBoard board(serial.add("COM1"));
  start();
  ASSERT_TRUE(waitFor([&] { return redis().run({"GET", "l1_glgs_wd"}, 2) == "50"; }));
  // A limit alarm that came and went without being seen, and a board that is lost.
  board.value = 150;
  json limit = waitAlarm("active", "limit", "l1_glgs_wd");
  ASSERT_FALSE(limit.is_null());
  board.value = 50;
  ASSERT_FALSE(waitAlarm("recent", "limit", "l1_glgs_wd").is_null());
  board.silent = true;
  json lost = waitAlarm("active", "comm", "l1");
  ASSERT_FALSE(lost.is_null());
  ProcessResult stopped = ctl->stop();
  ASSERT_EQ(stopped.exitStatus, 0) << stopped.out;
  // Read after the process has ended, so the count is final. The second run must add at least four
  // failures, more than the configured two, giving a duplicate alarm time to appear.
  const size_t failedBefore = countOf(txLog(), "TxErr:l1,");

  start();
  // A silent board at the start also leaves the master without a port where a board
  // answers: that alarm is the start's own, beside the kept one.
  auto commAlarms = [&](const json& doc) {
    std::vector<json> out;
    for (const json& a : doc["active"])
      if (a["kind"] == "comm") out.push_back(a);
    return out;
  };
  json doc = getJson("/gl/alarms");
  ASSERT_EQ(commAlarms(doc).size(), 1u) << doc.dump();
  // Compares the whole object, so id, times, text and the missing acknowledgement must all have
  // survived the restart.
  EXPECT_EQ(commAlarms(doc)[0], lost);
  ASSERT_FALSE(doc["recent"].empty());
  EXPECT_EQ(doc["recent"][0]["id"], limit["id"]);
  EXPECT_TRUE(doc["recent"][0]["acked"].is_null());
  // Still silent after the start: the same alarm, not a second one.
  ASSERT_TRUE(waitFor([&] { return countOf(txLog(), "TxErr:l1,") > failedBefore + 3; })) << txLog();
  doc = getJson("/gl/alarms");
  ASSERT_EQ(commAlarms(doc).size(), 1u) << doc.dump();
  EXPECT_EQ(commAlarms(doc)[0]["id"], lost["id"]);

  json noPort = waitAlarm("active", "serial", "485");
  ASSERT_FALSE(noPort.is_null()) << getJson("/gl/alarms").dump();

  // One change ends both alarms: the port search finds a board again, and the boiler's reads
  // succeed again.
  board.silent = false;
  json back = waitAlarm("recent", "comm", "l1");
  EXPECT_EQ(back["id"], lost["id"]);
  EXPECT_EQ(waitAlarm("recent", "serial", "485")["id"], noPort["id"]);
  // Both runs' starts and the stop between them are in the event log.
  std::vector<std::string> life;
  for (const json& e : getJson("/gl/events"))
    if (e["source"] == "tovrik") life.push_back(e["action"]);
  // Start, stop, start reads the same in both directions, so the newest-first order needs no
  // reversing.
  EXPECT_EQ(life, (std::vector<std::string>{"start", "stop", "start"}));
}

TEST_F(AlarmsE2e, EveryCommandIsInTheEventLogWithItsSourceAndItsRealOutcome) {
  AlarmBoard board(serial.add("COM1"));
  start();
  ASSERT_TRUE(waitFor([&] { return redis().run({"GET", "l1_1_runing"}, 2) == "1"; }));

  RawReply stopOk = get("/gl/bpq?gl=l1&sb=1&dz=tz");
  ASSERT_EQ(stopOk.status, 200);
  EXPECT_EQ(stopOk.body, "stoping l1 1\n");
  // Fixed reads go on being answered, so the start fails as a command and not because the boiler
  // is disconnected.
  board.commandsUnanswered = true;
  std::this_thread::sleep_for(1100ms);  // past the start/stop rate limit
  RawReply startFailed = get("/gl/bpq?gl=l1&sb=1&dz=qd");
  ASSERT_EQ(startFailed.status, 200);
  // The first line of the reply is the notice and the rest is the outcome, which the event must
  // later repeat word for word. Without a line break, npos + 1 wraps to 0 and the whole body is
  // taken.
  const std::string failure = startFailed.body.substr(startFailed.body.find('\n') + 1);
  ASSERT_FALSE(failure.empty());
  ASSERT_NE(failure, "ok");
  EXPECT_EQ(rawGet(port, "/gl/bpq?gl=l1&sb=1&dz=tz", "", "127.0.0.1", "127.0.0.2").status, 403);
  // Must come before the frequency request, whose event is expected to say "ok".
  board.commandsUnanswered = false;
  ASSERT_TRUE(publishUntil(redis(), "gl_ctrl_req", "l1_1,mbpl,4000"));
  // Boiler l1 exists but has no inverter 9, so the request is rejected before any action, and must
  // be in the event log all the same.
  ASSERT_TRUE(publishUntil(redis(), "gl_ctrl_req", "l1_9,stop"));

  json events;
  ASSERT_TRUE(waitFor([&] {
    events = getJson("/gl/events?gl=l1");
    // One for each command given above: the stop, the failed start, the refused stop and the two
    // Redis requests.
    return events.size() >= 5;
  })) << events.dump();
  // Newest first; the Redis requests were published until someone had them, so each may be
  // there more than once.
  auto find = [&](const std::string& source, const std::string& action) {
    // Returns the newest match, or null, which the callers assert against.
    for (const json& e : events)
      if (e["source"] == source && e["action"] == action) return e;
    return json();
  };
  json stop = find("127.0.0.1", "stop");
  ASSERT_FALSE(stop.is_null()) << events.dump();
  EXPECT_EQ(stop["result"], "ok");
  EXPECT_EQ(stop["sb"], "1");
  json start = find("127.0.0.1", "start");
  ASSERT_FALSE(start.is_null()) << events.dump();
  EXPECT_EQ(start["result"], failure);
  json refused = find("127.0.0.2", "stop");
  ASSERT_FALSE(refused.is_null()) << events.dump();
  EXPECT_EQ(refused["result"], "您的IP【127.0.0.2】未授权此操作，请联系管理员");
  // The request says mbpl but the event says sdpl, as Deal_gl_ctrl turns that action into
  // SetBpqSdpl.
  json set = find("redis", "sdpl");
  ASSERT_FALSE(set.is_null()) << events.dump();
  EXPECT_EQ(set["value"], "4000");
  EXPECT_EQ(set["result"], "ok");
  json noInverter = find("redis", "stop");
  ASSERT_FALSE(noInverter.is_null()) << events.dump();
  EXPECT_EQ(noInverter["sb"], "9");
  EXPECT_EQ(noInverter["result"], "Warn:No bpq: l1 9");
  for (size_t i = 1; i < events.size(); ++i)
    EXPECT_GE(events[i - 1]["t"].get<int64_t>(), events[i]["t"].get<int64_t>());

  // The failed start is an alarm until someone has seen it.
  json ctrl = waitAlarm("active", "ctrl", "l1_1_start");
  ASSERT_FALSE(ctrl.is_null());
  EXPECT_EQ(post("/gl/alarms/ack", "id=" + std::to_string(ctrl["id"].get<int64_t>())).status, 200);
  json seen = waitAlarm("recent", "ctrl", "l1_1_start");
  // Unlike a communication alarm, this one has no lasting condition that could end, so the
  // acknowledgement itself clears it and moves it to the recent list.
  EXPECT_FALSE(seen["cleared"].is_null());
  EXPECT_EQ(seen["acked_by"], "127.0.0.1");
  // The journal keeps its own format.
  const std::string journal = readFile(dir.file("data/pl.csv"));
  // The leading comma leaves out the field before the boiler code, which the test does not check.
  EXPECT_NE(journal.find(",l1,1,stop\n"), std::string::npos) << journal;
  EXPECT_NE(journal.find(",l1,1,sdpl,4000\n"), std::string::npos) << journal;
}

}  // namespace
}  // namespace tovrik::test
