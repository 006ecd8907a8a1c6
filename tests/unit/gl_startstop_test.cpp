// Start and stop of an inverter: the byte built from the last run-status word, the
// transmission-log lines, the state after an acknowledged command, the refusals, and the
// per-inverter rate limit under a steered clock and under concurrent requests.
#include <gtest/gtest.h>

#include <barrier>

#include "model_fixture.h"
#include "support/suite_labels.h"

namespace tovrik {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::frame;

using StartStopTest = test::ModelTest;

// Slots 0, 1 and 7 hold inverters 1, 2 and h.
constexpr const char* kEightSlots = "1:40-30--,2:41-31--,,,,,,h:47-37--";

TOVRIK_SUITE_LABELS(StartStopTest, threads);

TEST_F(StartStopTest, SendsTheLastRunStatusWordWithTheInvertersBitChanged) {
  struct Case {
    bool start;
    std::string sbdm;
    int word;
    std::string line;
    uint8_t sent;
  };
  const std::vector<Case> cases = {
      {true, "1", 0x00, "start 0.1:00,80,80\n", 0x80},
      {false, "2", 0xC0, "stop 1.2:c0,40,bf,80\n", 0x80},
      {false, "h", 0xFF, "stop 7.h:ff,01,fe,fe\n", 0xFE},
      {true, "1", 0x81, "start 0.1:81,80,81\n", 0x81},   // bit already set: sent unchanged
      {true, "h", 0x100, "start 7.h:00,01,01\n", 0x01},  // only the low 8 bits are the word
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto gl = boiler(2, kEightSlots);  // a fresh boiler: no rate limit between cases
    Bpq& bpq = *gl->GetBpq(c.sbdm);
    bpq.anzt_stopped = c.start;
    store.Set("l2_yx_ztw", int32_t{c.word});
    const std::string before = txText();

    Error err = c.start ? gl->StartDev(c.sbdm) : gl->StopDev(c.sbdm);
    EXPECT_FALSE(err) << err.text();
    ASSERT_EQ(link.requests().size(), ++n);
    EXPECT_EQ(link.requests().back(), frame({2, 0x37, c.sent, 0x00}));
    const std::string added = txText().substr(before.size());
    // Our line first, behind its "hh:mm:ss.mmm " time, then the link's own lines.
    EXPECT_EQ(added.substr(13, c.line.size()), c.line) << added;
    EXPECT_NE(added.find(sprintf("TxFc30 GL.2 37 %dHz...", int{c.sent})), std::string::npos);

    EXPECT_EQ(bpq.anzt_stopped.load(), !c.start);
    const std::string key = "l2_" + c.sbdm + "_stoped";
    EXPECT_EQ(store.Get(key), RtdValue(!c.start));
    EXPECT_EQ(redis.text(key), c.start ? "0" : "1");
    EXPECT_EQ(redis.get(key)->ttl, 60s);
  }
}

TEST_F(StartStopTest, RefusalsSendNothingAndChangeNoState) {
  auto gl = boiler(31, kEightSlots);

  // Before the first status word of the boiler has been decoded.
  gl->GetBpq("1")->anzt_stopped = true;
  EXPECT_EQ(gl->StartDev("1"), ErrStopWithNoYxzt);
  EXPECT_EQ(gl->StopDev("2"), ErrStopWithNoYxzt);
  EXPECT_EQ(ErrStopWithNoYxzt.text(), "TxErr:stopWithNoYxzt");
  EXPECT_TRUE(gl->GetBpq("1")->anzt_stopped);
  EXPECT_FALSE(store.Get("l31_1_stoped"));

  // An unknown device; its reference time is recorded all the same.
  store.Set("l31_yx_ztw", int32_t{0});
  Error err = gl->StartDev("zz");
  EXPECT_EQ(err.text(), "无此设备:zz");
  EXPECT_TRUE(gl->startStop().LastCommandAt("zz"));
  EXPECT_EQ(gl->StopDev("zz"), ErrStartStopTooOften);
  EXPECT_EQ(ErrStartStopTooOften.text(), "启停过于频繁，请稍后再试");

  // A command the board does not acknowledge leaves the stop state and its key alone.
  link.silent = true;
  store.Set("l31_h_stoped", false);
  EXPECT_EQ(gl->StopDev("h"), ErrTxResSize);
  EXPECT_FALSE(gl->GetBpq("h")->anzt_stopped);
  EXPECT_EQ(store.Get("l31_h_stoped"), RtdValue(false));
  EXPECT_EQ(link.requests(), std::vector<Bytes>{frame({31, 0x37, 0x00, 0x00})});
  EXPECT_EQ(txText().find("start 0.1"), std::string::npos);
}

TEST_F(StartStopTest, RateLimitCountsFromTheLastRequestThatPassed) {
  // No status word: a request that passes the limit ends right after it, at the bus.
  auto gl = boiler(32, kEightSlots);

  struct Step {
    WallClock::duration advance;
    bool start;
    bool refused;
  };
  const std::vector<Step> steps = {
      {0ms, true, false},    // t = 0: passes
      {500ms, false, true},  // 0.5 s after it: refused, start and stop share the limit
      {500ms, true, false},  // 1 s after the last that passed (0.5 s after the refusal)
      {999ms, false, true}, {501ms, false, false},  // 1.5 s after the last that passed
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    clock.advance(steps[i].advance);
    Error err = steps[i].start ? gl->StartDev("1") : gl->StopDev("1");
    EXPECT_EQ(err, steps[i].refused ? ErrStartStopTooOften : ErrStopWithNoYxzt) << err.text();
  }
  // Other inverters have limits of their own.
  EXPECT_EQ(gl->StopDev("2"), ErrStopWithNoYxzt);

  // A wall clock set back does not lock the inverter out until it catches up again.
  clock.advance(-1h);
  EXPECT_EQ(gl->StartDev("1"), ErrStopWithNoYxzt);
  EXPECT_EQ(gl->StopDev("1"), ErrStartStopTooOften);
}

TEST_F(StartStopTest, OfRequestsArrivingTogetherForOneInverterExactlyOnePasses) {
  auto gl = boiler(33, kEightSlots);
  // The clock stands still: all requests at the same instant.
  constexpr int kTasks = 8;
  for (const char* code : {"1", "zz"}) {
    SCOPED_TRACE(code);
    std::barrier sync(kTasks);
    std::vector<Error> results(kTasks);
    std::vector<std::thread> tasks;
    for (int i = 0; i < kTasks; ++i) {
      tasks.emplace_back([&, i] {
        sync.arrive_and_wait();
        results[i] = i % 2 ? gl->StartDev(code) : gl->StopDev(code);
      });
    }
    for (auto& t : tasks) t.join();
    int refused = 0;
    for (const Error& e : results) refused += e == ErrStartStopTooOften;
    EXPECT_EQ(refused, kTasks - 1);
  }
}

}  // namespace
}  // namespace tovrik
