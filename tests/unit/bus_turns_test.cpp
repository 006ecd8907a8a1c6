// Turns on the bus: when the poller and commands both wait they alternate, commands are
// served in the order they came, and a spare turn of the poller never lets a command in
// before its next exchange. Every hand-over is made only once the waiters the rule is
// about are known to wait, so the order does not depend on thread timing.
#include "bus/bus_turns.h"

#include <gtest/gtest.h>

#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "support/checks.h"
#include "support/suite_labels.h"

namespace tovrik {
namespace {

using Who = BusTurns::Who;

TOVRIK_SUITE_LABELS(Turns, threads);

class Turns : public ::testing::Test {
 protected:
  // Takes a turn, notes it, and holds the bus until the test lets go.
  void take(Who who, const std::string& name) {
    turns.acquire(who);
    {
      std::lock_guard g(mu);
      order.push_back(name);
    }
    letGo.acquire();
    turns.release(who);
  }
  size_t taken() {
    std::lock_guard g(mu);
    return order.size();
  }

  // The hold after a spare turn outlasts any test: who goes next never depends on timing.
  BusTurns turns{std::chrono::minutes(10)};
  std::mutex mu;
  std::vector<std::string> order;
  std::counting_semaphore<64> letGo{0};
};

TEST_F(Turns, PollingAndCommandsAlternateAndCommandsKeepTheirOrder) {
  turns.acquire(Who::kCommand);  // the bus is busy while the others line up
  std::vector<std::thread> tasks;
  for (int i = 1; i <= 4; ++i) {
    tasks.emplace_back([this, i] { take(Who::kCommand, "c" + std::to_string(i)); });
    ASSERT_TRUE(test::waitFor([&] { return turns.commandsWaiting() == static_cast<uint64_t>(i); }));
  }
  tasks.emplace_back([this] {
    for (int i = 1; i <= 3; ++i) take(Who::kPoll, "p" + std::to_string(i));
  });
  ASSERT_TRUE(test::waitFor([&] { return turns.pollWaiting(); }));
  EXPECT_EQ(turns.commandsWaiting(), 4u);
  turns.release(Who::kCommand);

  for (size_t n = 1; n <= 7; ++n) {
    ASSERT_TRUE(test::waitFor([&] { return taken() == n; })) << n;
    std::string holder;
    {
      std::lock_guard g(mu);
      holder = order.back();
    }
    // A command lets go only once the poller, with turns left, waits again.
    if (holder[0] == 'c' && n < 6) {
      ASSERT_TRUE(test::waitFor([&] { return turns.pollWaiting(); }));
    }
    letGo.release();
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(order, (std::vector<std::string>{"p1", "c1", "p2", "c2", "p3", "c3", "c4"}));
}

TEST_F(Turns, AloneEitherKindTakesTurnAfterTurn) {
  for (Who who : {Who::kPoll, Who::kCommand}) {
    std::thread task([&] {
      for (int i = 0; i < 3; ++i) take(who, "x");
    });
    for (size_t n = 1; n <= 3; ++n) {
      ASSERT_TRUE(test::waitFor([&] { return taken() == n; }));
      letGo.release();
    }
    task.join();
    order.clear();
  }
}

TEST_F(Turns, ASpareTurnFollowsOnlyThePollersOwnExchangeAndKeepsTheNextTurnForIt) {
  EXPECT_FALSE(turns.tryAcquireSpare()) << "no exchange of the poller's before it";
  turns.acquire(Who::kPoll);
  EXPECT_FALSE(turns.tryAcquireSpare()) << "the bus is busy";
  turns.release(Who::kPoll);

  // A spare turn let go unused changes nothing: a command that comes still goes next.
  ASSERT_TRUE(turns.tryAcquireSpare());
  turns.release(Who::kSpare, false);
  ASSERT_TRUE(turns.tryAcquireSpare());
  turns.release(Who::kSpare, false);
  std::thread first([this] { take(Who::kCommand, "c1"); });
  ASSERT_TRUE(test::waitFor([&] { return taken() == 1; }));
  EXPECT_FALSE(turns.tryAcquireSpare()) << "a command holds the bus";
  letGo.release();
  first.join();
  EXPECT_FALSE(turns.tryAcquireSpare()) << "the last exchange was a command";

  // Used, it keeps the next turn for the poller's exchange, even when a command waits
  // first and the poller comes only later.
  turns.acquire(Who::kPoll);
  turns.release(Who::kPoll);
  ASSERT_TRUE(turns.tryAcquireSpare());
  std::thread command([this] { take(Who::kCommand, "c2"); });
  ASSERT_TRUE(test::waitFor([&] { return turns.commandsWaiting() == 1; }));
  turns.release(Who::kSpare, true);
  std::thread poller([this] { take(Who::kPoll, "p"); });
  ASSERT_TRUE(test::waitFor([&] { return taken() == 2; }));
  letGo.release();
  ASSERT_TRUE(test::waitFor([&] { return taken() == 3; }));
  letGo.release();
  command.join();
  poller.join();
  EXPECT_EQ(order, (std::vector<std::string>{"c1", "p", "c2"}));
}

TEST(SpareTurn, ItsHoldOnTheNextTurnLapsesWhenThePollerDoesNotComeBack) {
  using namespace std::chrono_literals;
  BusTurns turns(50ms);
  turns.acquire(Who::kPoll);
  turns.release(Who::kPoll);
  ASSERT_TRUE(turns.tryAcquireSpare());
  const auto released = BusTurns::Clock::now();
  turns.release(Who::kSpare, true);
  turns.acquire(Who::kCommand);  // the poller never asks again: the command goes after all
  EXPECT_GE(BusTurns::Clock::now() - released, 50ms);
  turns.release(Who::kCommand);
}

}  // namespace
}  // namespace tovrik
