// The task table: faults reported and the task run again after a growing pause while the
// other tasks carry on, the stop that reaches every task wherever it waits, and the join
// deadline that names a task that does not stop.
#include "platform/task_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/checks.h"
#include "support/suite_labels.h"

namespace tovrik {
namespace {

using namespace std::chrono_literals;

struct Fault {
  std::string task, what;
  std::chrono::milliseconds restartIn;
};

// The reports a table makes, collected for the test.
class Reports {
 public:
  TaskTable::FaultReport sink() {
    return [this](const std::string& task, const std::string& what,
                  std::chrono::milliseconds restartIn) {
      std::lock_guard lock(mu_);
      faults_.push_back({task, what, restartIn});
    };
  }
  std::vector<Fault> faults() {
    std::lock_guard lock(mu_);
    return faults_;
  }

 private:
  std::mutex mu_;
  std::vector<Fault> faults_;
};

TOVRIK_SUITE_LABELS(TaskTable, threads);

TEST(TaskTable, AFaultIsReportedAndTheTaskRunsAgainWhileTheOthersCarryOn) {
  Reports reports;
  TaskTable tasks(reports.sink(), {.firstPause = 20ms, .maxPause = 80ms, .healthyRun = 1h});
  std::atomic<int> runs{0}, ticks{0}, ticksAtFirstFault{-1};
  tasks.start("ticker", [&](std::stop_token stop) {
    while (sleepUnlessStopped(5ms, stop)) ++ticks;
  });
  tasks.start("faulty", [&](std::stop_token stop) {
    const int run = ++runs;
    if (run == 1) {
      // Only once the ticker runs, so its ticks during the faults can be told apart.
      test::waitFor([&] { return ticks > 0; });
      ticksAtFirstFault = ticks.load();
      throw std::runtime_error("disk gone");
    }
    if (run == 2) throw 42;  // not a std::exception
    if (run <= 5) throw std::runtime_error("again");
    sleepUnlessStopped(1h, stop);
  });

  ASSERT_TRUE(test::waitFor([&] { return runs == 6; }));
  EXPECT_GT(ticks.load(), ticksAtFirstFault.load()) << "the other task stood still";
  std::vector<Fault> got = reports.faults();
  ASSERT_EQ(got.size(), 5u);
  const char* whats[] = {"disk gone", "unknown exception", "again", "again", "again"};
  const std::chrono::milliseconds pauses[] = {20ms, 40ms, 80ms, 80ms, 80ms};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].task, "faulty") << i;
    EXPECT_EQ(got[i].what, whats[i]) << i;
    EXPECT_EQ(got[i].restartIn, pauses[i]) << i;
  }
  tasks.requestStop();
  EXPECT_TRUE(tasks.join(30s).empty());
}

TEST(TaskTable, ARunThatLastedStartsThePausesOver) {
  Reports reports;
  TaskTable tasks(reports.sink(), {.firstPause = 20ms, .maxPause = 1h, .healthyRun = 100ms});
  std::atomic<int> runs{0};
  tasks.start("flaky", [&](std::stop_token stop) {
    const int run = ++runs;
    if (run == 3) sleepUnlessStopped(150ms, stop);  // a healthy run, then the fault
    if (run <= 4) throw std::runtime_error("x");
    sleepUnlessStopped(1h, stop);
  });
  ASSERT_TRUE(test::waitFor([&] { return runs == 5; }));
  std::vector<Fault> got = reports.faults();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].restartIn, 20ms);
  EXPECT_EQ(got[1].restartIn, 40ms);
  EXPECT_EQ(got[2].restartIn, 20ms);
  EXPECT_EQ(got[3].restartIn, 40ms);
}

TEST(TaskTable, ATaskThatReturnsHasEndedAndIsNotRunAgain) {
  Reports reports;
  TaskTable tasks(reports.sink(), {.firstPause = 1ms});
  std::atomic<int> runs{0};
  tasks.start("once", [&](std::stop_token) { ++runs; });
  ASSERT_TRUE(test::waitFor([&] { return runs == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(reports.faults().empty());
  tasks.requestStop();
  EXPECT_TRUE(tasks.join(30s).empty());
}

TEST(TaskTable, StopReachesEveryTaskWhereverItWaits) {
  TaskTable tasks({}, {.firstPause = 1h});
  std::atomic<int> running{0}, ended{0}, callbacks{0};
  // One sleeping, one in its restart pause after a fault, one blocked until its stop
  // callback frees it.
  tasks.start("sleeper", [&](std::stop_token stop) {
    ++running;
    sleepUnlessStopped(1h, stop);
    ++ended;
  });
  tasks.start("faulted", [&](std::stop_token) {
    ++running;
    ++ended;
    throw std::runtime_error("x");
  });
  tasks.start("blocked", [&](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable cv;
    bool freed = false;
    std::stop_callback free(stop, [&] {
      ++callbacks;
      std::lock_guard lock(mu);
      freed = true;
      cv.notify_all();
    });
    ++running;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return freed; });
    ++ended;
  });
  ASSERT_TRUE(test::waitFor([&] { return running == 3; }));

  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    tasks.requestStop();
  });
  tasks.waitForStopRequest();
  EXPECT_TRUE(tasks.stopRequested());
  EXPECT_TRUE(tasks.join(30s).empty());
  stopper.join();
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(callbacks.load(), 1);

  // Nothing new starts once the table stops.
  std::atomic<bool> ran{false};
  tasks.start("late", [&](std::stop_token) { ran = true; });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ran.load());
}

TEST(TaskTable, JoinNamesATaskThatDoesNotStopInTime) {
  TaskTable tasks;
  std::atomic<bool> started{false}, release{false}, done{false};
  tasks.start("polite", [](std::stop_token stop) { sleepUnlessStopped(1h, stop); });
  tasks.start("deaf", [&](std::stop_token) {
    started = true;
    while (!release) std::this_thread::sleep_for(5ms);
    done = true;
  });
  ASSERT_TRUE(test::waitFor([&] { return started.load(); }));
  tasks.requestStop();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(tasks.join(200ms), std::vector<std::string>{"deaf"});
  EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
  // Left to itself, it still ends normally.
  release = true;
  EXPECT_TRUE(test::waitFor([&] { return done.load(); }));
}

}  // namespace
}  // namespace tovrik
