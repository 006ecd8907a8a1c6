// The controller as a process while its Redis server is killed and started again on the same
// port, with control requests published all along: the control-request subscription is
// back within a second of the server's return, every request a subscriber received reaches
// the journal, and the outage and the return leave one error-log record each.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "support/checks.h"
#include "support/plant_rig.h"
#include "support/played_board.h"
#include "support/suite_labels.h"

namespace tovrik::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A request published on "gl_ctrl_req": its value, when it went out, and how many
// subscribers Redis handed it to (-1: the server was not there).
struct Published {
  int pl;
  Clock::time_point at;
  int receivers;
};

TOVRIK_SUITE_LABELS(RedisOutage, threads);

TEST(RedisOutage, RequestsAroundARestartAreNeverLostOnceTheSubscriptionIsBack) {
  PlantRig rig(PlantRig::Redis::kPrivate);
  RedisServer& redis = rig.redis();
  PlayedBoard board(rig.serial.add("COM1"));
  rig.configure("start-485 = COM1:1\n" + rig.redisSection(2),
                "[kzb:1]\nres40 = 1-,l1_x40:1u\nbpqFc = 1:40-30--\n");
  std::unique_ptr<BackgroundProcess> controller = rig.startController();
  BackgroundProcess& ctl = *controller;
  auto listening = [&] {
    try {
      return redis.run({"PUBSUB", "NUMSUB", "gl_ctrl_req"}) == "[gl_ctrl_req 1]";
    } catch (const std::exception&) {
      return false;
    }
  };
  ASSERT_TRUE(waitFor(listening)) << ctl.out();

  std::mutex mu;
  std::vector<Published> published;
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    for (int pl = 2000; !stop; ++pl) {
      Published p{pl, Clock::now(), -1};
      try {
        p.receivers =
            std::stoi(redis.run({"PUBLISH", "gl_ctrl_req", "l1_1,mbpl," + std::to_string(pl)}));
      } catch (const std::exception&) {
      }
      {
        std::lock_guard lock(mu);
        published.push_back(p);
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(1s);
  redis.stop();
  std::this_thread::sleep_for(2500ms);
  redis.start();
  const Clock::time_point back = Clock::now();
  ASSERT_TRUE(waitFor(listening, 10s));
  std::this_thread::sleep_for(2s);
  stop = true;
  publisher.join();

  // Back within a second: the first request published a second after the return reached
  // the controller, and so did every one after it.
  std::vector<int> received;
  for (const Published& p : published) {
    if (p.at > back + 1s) {
      EXPECT_EQ(p.receivers, 1) << p.pl;
    }
    if (p.receivers > 0) received.push_back(p.pl);
  }
  ASSERT_FALSE(received.empty());

  // Every request the subscription received is in the journal, in order.
  auto journalled = [&] {
    std::vector<int> pls;
    const std::string journal = rig.journal();
    for (size_t at = journal.find(",l1,1,sdpl,"); at != std::string::npos;
         at = journal.find(",l1,1,sdpl,", at + 1))
      pls.push_back(std::stoi(journal.substr(at + 11)));
    return pls;
  };
  EXPECT_TRUE(waitFor([&] { return journalled() == received; }, 60s))
      << ::testing::PrintToString(journalled()) << "\n"
      << ::testing::PrintToString(received);

  // One record for the outage and one for the return, whichever tasks noticed them.
  const std::string errLog = rig.errorLog();
  EXPECT_EQ(countOf(errLog, "msg=\"redis连接中断: " + redis.addr() + " "), 1u) << errLog;
  EXPECT_EQ(countOf(errLog, "msg=\"redis连接恢复: " + redis.addr() + "\""), 1u) << errLog;
  EXPECT_LT(errLog.find("redis连接中断"), errLog.find("redis连接恢复")) << errLog;
}

}  // namespace
}  // namespace tovrik::test
