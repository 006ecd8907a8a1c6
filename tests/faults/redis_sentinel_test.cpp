// The controller as a process with Redis through Sentinel (a primary, its replica and three
// sentinels started by the test) and a board played on a pty: it follows a failover — values
// and the control channel on the new master, the outage of the old one and the return on the
// new one logged once each — and with no sentinel answering at start it polls on as with
// Redis down, trying until the sentinels answer.
#include "support/redis_sentinel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/checks.h"
#include "support/plant_rig.h"
#include "support/played_board.h"
#include "support/ports.h"
#include "support/suite_labels.h"

namespace tovrik::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TOVRIK_SUITE_LABELS(RedisSentinelE2e, threads);

class RedisSentinelE2e : public ::testing::Test, protected PlantRig {
 protected:
  // The controller on COM1 polling board 1, its Redis the master `sentinels` name, db 2.
  void startController(const SentinelSetup& setup) {
    configure("start-485 = COM1:1\n[redis]\nsentinel = " + setup.sentinelList() +
                  "\nmaster = " + SentinelSetup::kMaster + "\ndb = 2\n",
              "[kzb:1]\nres40 = 1-,l1_s40:2\nbpqFc = 1:40-30--\n");
    ctl = PlantRig::startController();
  }
  size_t fixedReadsSince(Clock::time_point t) {
    size_t n = 0;
    for (const auto& r : board.timedRequests())
      n += r.at >= t && r.bytes[1] >= 0x40 && r.bytes[1] <= 0x47;
    return n;
  }

  std::atomic<int> seq{0};
  PlayedBoard board{serial.add("COM1"), PlayedBoard::countingReply(seq)};
  std::unique_ptr<BackgroundProcess> ctl;
};

bool subscribed(RedisServer& server, const std::string& channel) {
  try {
    return server.run({"PUBSUB", "NUMSUB", channel}) == "[" + channel + " 1]";
  } catch (const std::exception&) {
    return false;
  }
}

TEST_F(RedisSentinelE2e, FollowsAFailoverOfThePrimary) {
  SentinelSetup setup;
  startController(setup);
  RedisServer& primary = setup.primary();
  RedisServer& replica = setup.replica();
  ASSERT_TRUE(waitFor([&] {
    return primary.run({"GET", "l1_s40"}, 2) != "(nil)" && subscribed(primary, "gl_ctrl_req") &&
           subscribed(primary, "topic:rtd");
  })) << ctl->out();

  primary.stop();
  ASSERT_TRUE(setup.waitMasterIs(replica.addr()));
  // Fresh values on the new master: the key the replica kept is removed and written again.
  replica.run({"DEL", "l1_s40"}, 2);
  EXPECT_TRUE(waitFor(
      [&] {
        return replica.run({"GET", "l1_s40"}, 2) != "(nil)";
      },
      30s))
      << ctl->out();
  EXPECT_TRUE(waitFor(
      [&] { return subscribed(replica, "gl_ctrl_req") && subscribed(replica, "topic:rtd"); }, 30s));

  // A control request published on the new master is carried out and journalled.
  ASSERT_TRUE(publishUntil(replica, "gl_ctrl_req", "l1_1,mbpl,4321"));
  EXPECT_TRUE(waitFor([&] { return journal().find(",l1,1,sdpl,4321") != std::string::npos; }))
      << journal();

  std::this_thread::sleep_for(1s);  // a late word from a connection would come now
  const std::string log = errorLog();
  EXPECT_EQ(countOf(log, "redis连接中断"), 1u) << log;
  EXPECT_EQ(countOf(log, "msg=\"redis连接中断: " + primary.addr() + " "), 1u) << log;
  EXPECT_EQ(countOf(log, "redis连接恢复"), 1u) << log;
  EXPECT_EQ(countOf(log, "msg=\"redis连接恢复: " + replica.addr() + "\""), 1u) << log;
  EXPECT_LT(log.find("redis连接中断"), log.find("redis连接恢复")) << log;
}

TEST_F(RedisSentinelE2e, NoSentinelAnsweringAtStartIsRedisDown) {
  SentinelSetup setup(false);
  startController(setup);
  ASSERT_TRUE(waitFor([&] { return fixedReadsSince({}) >= 3; })) << ctl->out();

  // The bus allows 4 exchanges a second and keeps near that rate.
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(6s);
  EXPECT_GE(static_cast<double>(fixedReadsSince(t0)) / 6.0, 3.0);
  EXPECT_EQ(countOf(errorLog(), "msg=\"redis连接中断: plant redis: no sentinel names the master"),
            1u)
      << errorLog();

  // The tries go on: once the sentinels answer, values and the control channel arrive.
  setup.startSentinels();
  EXPECT_TRUE(waitFor(
      [&] {
        return setup.primary().run({"GET", "l1_s40"}, 2) != "(nil)";
      },
      30s))
      << ctl->out();
  EXPECT_TRUE(waitFor([&] { return subscribed(setup.primary(), "gl_ctrl_req"); }, 30s));
  EXPECT_TRUE(waitFor([&] {
    return countOf(errorLog(), "msg=\"redis连接恢复: " + setup.primary().addr() + "\"") == 1;
  })) << errorLog();
  EXPECT_EQ(countOf(errorLog(), "redis连接中断"), 1u) << errorLog();
}

}  // namespace
}  // namespace tovrik::test
