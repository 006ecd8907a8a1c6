// The controller as a process on a bus in trouble: the port taken away and brought back,
// two hundred operators setting one inverter at once, a kill in the middle of commands and a
// restart, a device babbling on the bus, and a flood of commands beside the polling.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "bus/frame.h"
#include "support/checks.h"
#include "support/plant_rig.h"
#include "support/played_board.h"
#include "support/raw_http.h"
#include "support/suite_labels.h"

namespace tovrik::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every fixed read decodes byte 2 as l1_v; the status reads also the run word (0: nothing
// runs, so no setting leaves a pending change to be re-sent).
const char* const kBoard =
    "[kzb:1]\n"
    "res40 = 2-,l1_v:1u\nres41 = 2-,l1_v:1u\nres42 = 2-,l1_v:1u\n"
    "res43 = 2-,l1_v:1u,l1_yx_ztw:1u\n"
    "bpqFc = 1:40-30--\n";

const char* const kSecondOperator = "127.0.0.2";

int frequencyOf(const Bytes& frame) {
  return frame[2] | frame[3] << 8;
}

TOVRIK_SUITE_LABELS(BusFaults, threads);

class BusFaults : public ::testing::Test, protected PlantRig {
 protected:
  BusFaults() : PlantRig(Redis::kPrivate) {}
  void SetUp() override {
    // Operators come from two addresses: one address alone may hold only so many
    // connections open at once.
    configure("start-485 = COM1:1\n" + redisSection(0) + "[http]\nauth = " + kSecondOperator + "\n",
              kBoard);
  }

  // A board answering fixed reads with `value` in byte 2 and everything else "OK".
  PlayedBoard::Answer answering(std::atomic<int>& value) {
    return [&value](const Bytes& req) -> std::optional<Bytes> {
      if (!isFixReadCode(req[1])) return Bytes{req[0], kReplyO, kReplyK};
      Bytes r(kFixReadReplySize);
      r[0] = req[0];
      r[1] = req[1];
      r[2] = static_cast<uint8_t>(value.load());
      return r;
    };
  }

  // One set-frequency command over HTTP from `source` (the local host when empty), waiting
  // as long as the bus queue makes it; a "busy" answer is tried again. True when the handler
  // answered.
  bool command(int pl, const std::string& source = "") {
    const std::string request = "GET /gl/bpq?gl=l1&sb=1&dz=chg&sdpln=" + std::to_string(pl) +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    for (int attempt = 0; attempt < 100; ++attempt) {
      RawReply r = rawHttp("127.0.0.1", port, request, source, 300s);
      if (r.status != 503) return r.status == 200;
      std::this_thread::sleep_for(500ms);
    }
    return false;
  }

  std::string redisGet(const std::string& key) { return redis().run({"GET", key}); }
  // The live-data route's value of `key`, as JSON text ("" when absent).
  std::string storeValue(const std::string& key) {
    auto doc = nlohmann::json::parse(rawGet(port, "/gl/rtd").body, nullptr, false);
    if (doc.is_discarded() || !doc.contains(key)) return "";
    return doc[key].is_string() ? doc[key].get<std::string>() : doc[key].dump();
  }
  std::vector<std::string> journalLines() { return linesOf(journal()); }
  static int journalValue(const std::string& line) {
    return std::stoi(line.substr(line.rfind(',') + 1));
  }

  std::atomic<int> value{7};
};

TEST_F(BusFaults, PortLossMarksTheValuesDisconnectedAndPollingResumesWhenItReturns) {
  auto board = std::make_unique<PlayedBoard>(serial.add("COM1"), answering(value));
  auto ctl = startController();
  ASSERT_TRUE(waitFor([&] { return redisGet("l1_v") == "7"; })) << ctl->out();

  // The board falls silent: after the configured five failures its values read "-X-" in the
  // store only. Redis keeps the last value, left to expire: that expiry is how the plant's
  // other programs see a lost board.
  board->silent = true;
  ASSERT_TRUE(waitFor([&] { return storeValue("l1_v") == "-X-"; })) << txLog();
  EXPECT_EQ(redisGet("l1_v"), "7");
  EXPECT_GT(std::stoi(redis().run({"TTL", "l1_v"})), 0);
  board->silent = false;
  ASSERT_TRUE(waitFor([&] { return storeValue("l1_v") == "7"; })) << txLog();

  // The adapter is unplugged: the fixed reads that cannot happen count as failed ones, so
  // the values read "-X-" after the configured five failures, in the store alone as for a
  // silent board.
  value = 8;
  ASSERT_TRUE(waitFor([&] { return redisGet("l1_v") == "8"; })) << txLog();
  board.reset();
  serial.remove("COM1");
  const auto lost = Clock::now();
  ASSERT_TRUE(waitFor([&] { return storeValue("l1_v") == "-X-"; })) << txLog();
  EXPECT_LT(Clock::now() - lost, 10s);
  EXPECT_EQ(redisGet("l1_v"), "8");
  EXPECT_NE(txLog().find("TxErr:l1,4"), std::string::npos);
  EXPECT_NE(txLog().find(":TxNoPort:无可用串口"), std::string::npos) << txLog();
  // A command meanwhile cannot reach the inverter, and its reply says why.
  const RawReply refused = rawGet(port, "/gl/bpq?gl=l1&sb=1&dz=chg&sdpln=4100");
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body, "sdpl 4100\nTxNoPort:无可用串口");

  // The adapter comes back: the next port search (every 5 s) finds the board.
  value = 9;
  board = std::make_unique<PlayedBoard>(serial.add("COM1"), answering(value));
  const auto back = Clock::now();
  ASSERT_TRUE(waitFor([&] { return redisGet("l1_v") == "9"; })) << txLog();
  EXPECT_LT(Clock::now() - back, 15s) << "one probe period, with room for a loaded machine";
  EXPECT_EQ(storeValue("l1_v"), "9");
}

// Two hundred operators set one inverter at once: the store, Redis, the last frame on the
// wire and the last journal line all end at the same value. The bus takes them two a second
// beside the polling, so this runs for minutes.
TEST_F(BusFaults, SlowConcurrentSettingsOfOneInverterEndAlikeEverywhere) {
  PlayedBoard board(serial.add("COM1"), answering(value));
  auto ctl = startController();
  ASSERT_TRUE(waitFor([&] { return redisGet("l1_v") == "7"; })) << ctl->out();

  constexpr int kCommands = 200;
  std::atomic<int> answered{0};
  std::vector<std::thread> operators;
  for (int i = 0; i < kCommands; ++i)
    operators.emplace_back([&, i] { answered += command(1000 + i, i % 2 ? kSecondOperator : ""); });
  for (auto& t : operators) t.join();
  ASSERT_EQ(answered, kCommands);

  const std::vector<std::string> lines = journalLines();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kCommands));
  const int last = journalValue(lines.back());
  std::optional<Bytes> lastFrame;
  int frames = 0;
  for (const Bytes& r : board.requests())
    if (r[1] == 0x30) {
      lastFrame = r;
      ++frames;
    }
  ASSERT_TRUE(lastFrame);
  EXPECT_EQ(frames, kCommands);
  EXPECT_EQ(frequencyOf(*lastFrame), last);
  EXPECT_EQ(redisGet("l1_1_sdpl"), std::to_string(last));
  EXPECT_EQ(storeValue("l1_1_sdpl"), std::to_string(last));
}

TEST_F(BusFaults, KilledUnderCommandsItRestartsWithRedisAtTheJournalsValue) {
  PlayedBoard board(serial.add("COM1"), answering(value));
  auto ctl = startController();
  ASSERT_TRUE(waitFor([&] { return redisGet("l1_v") == "7"; })) << ctl->out();

  std::atomic<bool> going{true};
  std::atomic<int> next{2000};
  std::vector<std::thread> operators;
  for (int i = 0; i < 8; ++i)
    operators.emplace_back([&] {
      while (going) (void)command(next++);
    });
  ASSERT_TRUE(waitFor([&] { return journalLines().size() >= 10; }, 60s));
  ctl->stop(SIGKILL);
  going = false;
  for (auto& t : operators) t.join();

  // Only whole lines count: the replay skips a line the kill may have cut.
  std::vector<std::string> lines = journalLines();
  const std::regex whole(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,l1,1,sdpl,\d+)");
  while (!lines.empty() && !std::regex_match(lines.back(), whole)) lines.pop_back();
  ASSERT_FALSE(lines.empty());
  const std::string journalled = std::to_string(journalValue(lines.back()));

  auto again = startController();
  ASSERT_TRUE(waitFor([&] { return storeValue("l1_1_sdpl") == journalled; })) << again->out();
  EXPECT_EQ(redisGet("l1_1_sdpl"), journalled);
}

TEST_F(BusFaults, ABabblingDeviceCannotHoldTheBus) {
  PtyPair& pty = serial.add("COM1");
  PlayedBoard board(pty, answering(value));
  auto ctl = startController();
  ASSERT_TRUE(waitFor([&] { return redisGet("l1_v") == "7"; })) << ctl->out();

  test::Babbler babbler(pty);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(1s);
  // A command is answered soon, not after the babbling ends.
  const auto asked = Clock::now();
  EXPECT_TRUE(command(3000));
  EXPECT_LT(Clock::now() - asked, 10s);
  std::this_thread::sleep_for(2s);
  babbler.stop();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();

  // At most one line a second tells of the dropped exchanges.
  const size_t told = countOf(txLog(), ".Noise:");
  EXPECT_GE(told, 1u);
  EXPECT_LE(told, static_cast<size_t>(seconds) + 2) << txLog();

  // Quiet again: the polling goes on.
  value = 8;
  EXPECT_TRUE(waitFor([&] { return redisGet("l1_v") == "8"; })) << txLog();
}

TEST_F(BusFaults, UnderAFloodOfCommandsAFixedReadTakesEveryOtherTurn) {
  PlayedBoard board(serial.add("COM1"), answering(value));
  auto ctl = startController();
  ASSERT_TRUE(waitFor([&] { return redisGet("l1_v") == "7"; })) << ctl->out();

  constexpr int kCommands = 30;
  std::atomic<int> answered{0};
  std::vector<std::thread> operators;
  for (int i = 0; i < kCommands; ++i)
    operators.emplace_back([&, i] { answered += command(2000 + i); });
  for (auto& t : operators) t.join();
  ASSERT_EQ(answered, kCommands);

  std::vector<char> kinds;  // 'c' a command, 'f' a fixed read, in wire order
  for (const Bytes& r : board.requests()) {
    if (r[1] == 0x30) kinds.push_back('c');
    if (isFixReadCode(r[1])) kinds.push_back('f');
  }
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 'c'), kCommands);
  for (size_t i = 1; i < kinds.size(); ++i)
    EXPECT_FALSE(kinds[i] == 'c' && kinds[i - 1] == 'c') << "two commands in a row at " << i;
}

// With the inverter running every setting leaves a pending change that the polling re-sends
// (this board never reports the new frequency, so none is confirmed): the re-sends keep to
// the polling's turns, so under a flood of commands a fixed read still takes every other
// exchange.
TEST_F(BusFaults, WithAnInverterRunningAFixedReadStillTakesEveryOtherTurn) {
  PlayedBoard board(serial.add("COM1"), [plain = answering(value)](const Bytes& req) {
    std::optional<Bytes> r = plain(req);
    if (r && isFixReadCode(req[1])) (*r)[3] = 0x80;  // the run word: inverter 1 runs
    return r;
  });
  auto ctl = startController();
  ASSERT_TRUE(waitFor([&] { return storeValue("l1_1_runing") == "true"; })) << ctl->out();

  constexpr int kCommands = 120;
  std::atomic<int> answered{0};
  std::vector<std::thread> operators;
  for (int i = 0; i < kCommands; ++i)
    operators.emplace_back([&, i] { answered += command(1000 + i, i % 2 ? kSecondOperator : ""); });
  for (auto& t : operators) t.join();
  ASSERT_EQ(answered, kCommands);

  // In wire order: 'f' a fixed read, 's' a set-frequency frame (a command or a re-send).
  std::string kinds;
  for (const Bytes& r : board.requests()) {
    if (r[1] == 0x30) kinds += 's';
    if (isFixReadCode(r[1])) kinds += 'f';
  }
  EXPECT_GE(std::count(kinds.begin(), kinds.end(), 's'), kCommands);
  EXPECT_EQ(countOf(kinds, "ss"), 0u) << kinds;
}

}  // namespace
}  // namespace tovrik::test
