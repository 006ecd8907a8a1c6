// The controller as a process with its Redis tasks: control requests published on
// "gl_ctrl_req" reaching the board (the simulator over a socat pair) and the journal, the
// fill and sync of "xt_keys", and the minute data file.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "support/checks.h"
#include "support/plant_rig.h"
#include "support/pty.h"
#include "support/suite_labels.h"

namespace tovrik::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One boiler whose inverter p1 is bound to the status read 0x43 and set with code 0x30.
const char* const kRedisTasksFormular =
    "[kzb:1]\n"
    "res43 = 15-,l1_yx_ztw:1u,l1_bj_ztw:1u,l1_p1_pl:2\n"
    "bpqFc = p1:43-30--\n";

TOVRIK_SUITE_LABELS(RedisTasks, threads);

// The simulator on COM2 for board 1, the controller on COM1 polling it, Redis on db 2.
class RedisTasks : public ::testing::Test, protected PlantRig {
 protected:
  RedisTasks() : PlantRig(Redis::kPrivate) {}
  void SetUp() override {
    if (socatPath().empty()) GTEST_SKIP() << "socat not installed";
    configure("start-485 = COM1:1\n" + redisSection(2), kRedisTasksFormular);
    wirePorts("COM1", "COM2");
    ProcessOptions so;
    so.timeout = std::chrono::hours(1);
    sim = startSimulator("COM2:1", so);
    ProcessOptions o = controllerOptions();
    o.timeout = so.timeout;
    started = Clock::now();
    ctl = startController(o);
  }
  void TearDown() override {
    if (ctl) ctl->stop();
    if (sim) sim->stop();
  }

  std::string db2(const std::vector<std::string>& args) { return redis().run(args, 2); }
  // Publishes until a subscriber has the message.
  bool publish(const std::string& payload) { return publishUntil(redis(), "gl_ctrl_req", payload); }

  std::unique_ptr<BackgroundProcess> sim, ctl;
  Clock::time_point started;
};

TEST_F(RedisTasks, ControlRequestsReachTheBoardAndTheJournalAndXtKeysAreSynced) {
  ASSERT_TRUE(ctl->waitForOut("glprefix= [l1]\n", 30s)) << ctl->out();
  EXPECT_TRUE(ctl->waitForOut("start AutoSaveDat:  data/gl12-ls.dat\n", 30s)) << ctl->out();

  // An empty "xt_keys" is filled; a foreign member's value is copied in.
  ASSERT_TRUE(waitFor([&] { return db2({"SCARD", "xt_keys"}) == "2"; })) << ctl->out();
  const std::string members = db2({"SMEMBERS", "xt_keys"});
  EXPECT_TRUE(members == "[l2_sx_sw l4_sx_sw]" || members == "[l4_sx_sw l2_sx_sw]") << members;
  db2({"SET", "l4_sx_sw", "21"});
  EXPECT_TRUE(ctl->waitForOut("sync: l4_sx_sw 21\n", 30s)) << ctl->out();

  // A set frequency: to the board (the simulator takes the low byte as its register), to
  // Redis, and to the journal.
  ASSERT_TRUE(publish("l1_p1,mbpl,4000"));
  EXPECT_TRUE(sim->waitForOut("频率变更:sdpl:a0  0 -> 15\n", 30s)) << sim->out();
  EXPECT_TRUE(waitFor([&] { return journal().find(",l1,p1,sdpl,4000\n") != std::string::npos; }))
      << journal();
  EXPECT_EQ(db2({"GET", "l1_p1_sdpl"}), "4000");

  // A start, once the board's status word has been read: the whole byte with p1's bit set.
  ASSERT_TRUE(waitFor([&] { return db2({"GET", "l1_yx_ztw"}) == "0"; }));
  ASSERT_TRUE(publish("l1_p1,start"));
  EXPECT_TRUE(sim->waitForOut("启停:00000000 -> 10000000\n", 30s)) << sim->out();

  // Rejections are console lines of the controller.
  ASSERT_TRUE(publish("l9_p1,stop"));
  EXPECT_TRUE(ctl->waitForOut("Warn:No gl: l9\n", 30s)) << ctl->out();
  ASSERT_TRUE(publish("l1_p1,mbpl,fast"));
  EXPECT_TRUE(ctl->waitForOut("Err:invalid pl: fast\n", 30s)) << ctl->out();

  // Only the setting is journalled: start and stop from Redis are not.
  const std::string text = journal();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

// Waits out the real minute of the data auto-save.
TEST_F(RedisTasks, SlowAutoSaveWritesItsFirstLineAMinuteAfterStart) {
  const std::string path = dir.file("data/gl12-ls.dat");
  ASSERT_TRUE(waitFor([&] { return fileExists(path) && !readFile(path).empty(); }, 120s))
      << ctl->out();
  EXPECT_GE(Clock::now() - started, 60s);
  const std::string line = readFile(path);
  ASSERT_EQ(line.back(), '\n');
  // "<ISO time> <dump>", the dump holding what the master stored from the board.
  const size_t space = line.find(' ');
  // 2019-11-07T12:00:00+08:00, or 2019-11-07T04:00:00Z in UTC.
  EXPECT_TRUE(space == 25 || (space == 20 && line[19] == 'Z')) << line;
  ASSERT_NE(space, std::string::npos);
  EXPECT_EQ(line.substr(space + 1, 2), "{\"") << line;
  EXPECT_NE(line.find("\"l1_f43_res\":\""), std::string::npos) << line;
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
}

}  // namespace
}  // namespace tovrik::test
