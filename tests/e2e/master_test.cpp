// The controller as a process polling boards: against the simulator over a socat pair and
// against a board played by the test on a pty, with a real redis-server — values in Redis,
// the fixed-read cycle and its spacing, failures and the port search, Redis outages that
// must not slow the bus, and the start-485 argument check.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "bus/tx485.h"
#include "platform/text.h"
#include "support/checks.h"
#include "support/plant_rig.h"
#include "support/played_board.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/raw_http.h"
#include "support/redis_server.h"
#include "support/suite_labels.h"
#include "support/tempdir.h"

namespace tovrik::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reply headers that decode the simulator's pattern (address, then pairs of a counting byte
// and the code; for 0x43/0x47 the status bytes at 15 and 16 and three frequencies).
const char* const kMasterFormular =
    "[kzb:1]\n"
    "res40 = 1-,l1_glhs_wd:1u,1-,l1_glgs_wd:1u,1-,l1_gls_ll:1u\n"
    "res41 = 1-,l1_a41:1u,l1_fc41:1u\n"
    "res42 = 1-,l1_a42:1u\n"
    "res43 = 15-,l1_yx_ztw:1u,l1_bj_ztw:1u,l1_p1_pl:2,l1_p2_pl:2,l1_p3_pl:2\n"
    "bpqFc = p1:43-30-0148-0150,p2:47-31--\n"
    "[formular]\n"
    "l1_glgs_wd = *10\n"
    "l1_glhs_wd = *10\n"
    "l1_gls_ll = *100\n";

std::string tovrikIni(const RedisServer& redis, const std::string& start485, int txErrMaxTimes) {
  return "start-485 = " + start485 +
         "\n[common]\n"
         "txErrMaxTimes = " +
         std::to_string(txErrMaxTimes) +
         "\n[redis]\n"
         "addr = " +
         redis.addr() + "\ndb = 2\n";
}

// ---- against the simulator -------------------------------------------------------------

TOVRIK_SUITE_LABELS(Master, threads);

TEST(Master, PollsTheSimulatorAndPublishesDecodedValuesAndLimits) {
  if (socatPath().empty()) GTEST_SKIP() << "socat not installed";
  PlantRig rig(PlantRig::Redis::kPrivate);
  RedisServer& redis = rig.redis();
  rig.configure(tovrikIni(redis, "COM1:1", 5), kMasterFormular);
  rig.wirePorts("COM1", "COM2");
  auto sim = rig.startSimulator("COM2:1");
  auto ctl = rig.startController();

  auto get = [&](const std::string& key) { return redis.run({"GET", key}, 2); };
  ASSERT_TRUE(waitFor([&] { return get("l1_a42") != "(nil)"; })) << ctl->out();
  // 0x40: counting bytes 3, 4, 5 at offsets 1, 3, 5, then corrected; 0x41 and 0x42 likewise.
  EXPECT_EQ(get("l1_glhs_wd"), "30");
  EXPECT_EQ(get("l1_glgs_wd"), "40");
  EXPECT_EQ(get("l1_gls_ll"), "500");
  EXPECT_EQ(get("l1_fc41"), "65");
  for (const char* key : {"l1_glgs_wd", "l1_a41", "l1_a42"}) {
    long ttl = std::stol(redis.run({"TTL", key}, 2));
    EXPECT_GT(ttl, 0) << key;
    EXPECT_LE(ttl, 60) << key;
  }
  // The status read: nothing started, so the run-status word is 0.
  ASSERT_TRUE(waitFor([&] { return get("l1_yx_ztw") != "(nil)"; }));
  EXPECT_EQ(get("l1_yx_ztw"), "0");
  // Limits read back once at start: upper register 0xF4, lower 0xFF; settings never expire.
  ASSERT_TRUE(waitFor([&] { return get("l1_p1_xxpl") != "(nil)"; }));
  EXPECT_EQ(get("l1_p1_sxpl"), "5000");
  EXPECT_EQ(get("l1_p1_xxpl"), "2550");
  EXPECT_EQ(redis.run({"TTL", "l1_p1_sxpl"}, 2), "-1");
  // The energy step after the 0x41/0x45 reads: 50 t/h warmed by 1 °C is 58.15 kW, and the
  // system total grows in Redis.
  ASSERT_TRUE(waitFor([&] { return get("l1_sc_gl") != "(nil)"; }));
  EXPECT_EQ(get("l1_sc_gl"), "58");
  long ttl = std::stol(redis.run({"TTL", "l1_sc_gl"}, 2));
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 60);
  EXPECT_TRUE(waitFor([&] { return std::atoll(get("xt_zsc_nl_kj").c_str()) > 0; }))
      << get("xt_zsc_nl_kj");
  // The HTTP service of the same process: the root sends a browser to the page of the
  // first boiler the master built, and the live-data route shows what it decoded.
  RawReply root = rawGet(rig.port, "/");
  EXPECT_EQ(root.status, 301);
  EXPECT_EQ(root.header("location"), "/gl/html/gl1.htm");
  RawReply rtd = rawGet(rig.port, "/gl/rtd");
  EXPECT_EQ(rtd.status, 200);
  EXPECT_NE(rtd.body.find("\"l1_glgs_wd\":40,"), std::string::npos) << rtd.body;
  // Only decoded values are published: the raw replies stay in the store.
  EXPECT_EQ(redis.run({"EXISTS", "l1_f40_res"}, 2), "0");

  const std::string out = ctl->out();
  EXPECT_EQ(countOf(out, "连接redis... " + redis.addr() + " 2\n"), 1u) << out;
  EXPECT_TRUE(waitFor([&] {
    return ctl->out().find(
               "listen to topic: [topic:rtd topic:rtd:l2 topic:rtd:l3 "
               "topic:rtd:l4]\n") != std::string::npos;
  })) << ctl->out();

  // The transmission log: the start line, then fixed reads cycling 0x40 … 0x47.
  std::string tx;
  ASSERT_TRUE(waitFor([&] {
    tx = rig.txLog();
    return countOf(tx, " COM1:0147") >= 2;
  })) << tx;
  EXPECT_NE(tx.find(" 启动485主机，连接[COM1]与控制板[1]通信...\n"), std::string::npos) << tx;
  std::vector<int> codes;
  std::regex exchange(R"( COM1:01(4[0-7])[0-9a-f]{8}=[0-9a-f]{46}\n)");
  for (auto it = std::sregex_iterator(tx.begin(), tx.end(), exchange); it != std::sregex_iterator();
       ++it)
    codes.push_back(std::stoi((*it)[1].str(), nullptr, 16));
  ASSERT_GE(codes.size(), 9u) << tx;
  for (size_t i = 1; i < codes.size(); ++i) EXPECT_EQ(codes[i], 0x40 + (codes[i - 1] - 0x3F) % 8);
  EXPECT_EQ(tx.find("TxErr:"), std::string::npos) << tx;
}

// ---- against a board played by the test ------------------------------------------------

// Fixed reads the board received at or after `t`.
size_t fixedReadsSince(const PlayedBoard& board, Clock::time_point t) {
  size_t n = 0;
  for (const auto& r : board.timedRequests())
    n += r.at >= t && r.bytes[1] >= 0x40 && r.bytes[1] <= 0x47;
  return n;
}

// Board 1: the probe, fixed reads with a sequence number in bytes 1..2, limit reads.
PlayedBoard::Answer boardOne(std::atomic<int>& seq) {
  return [&seq](const Bytes& req) -> std::optional<Bytes> {
    if (req[1] == 0x80) {
      if (req[0] != 1) return std::nullopt;
      return Bytes{1, 'O', 'K'};
    }
    if (req[1] >= 0x40 && req[1] <= 0x47) {
      Bytes r(23, 0x11);
      int s = ++seq;
      r[0] = req[0];
      r[1] = static_cast<uint8_t>(s);
      r[2] = static_cast<uint8_t>(s >> 8);
      return r;
    }
    if (req[1] == 0x51) return Bytes{req[0], req[1], 0, 0xF4};
    return Bytes{req[0], 'O', 'K'};
  };
}

// Every code decodes the sequence number under its own key.
const char* const kSeqFormular =
    "[kzb:1]\n"
    "res40 = 1-,l1_s40:2\nres41 = 1-,l1_s41:2\nres42 = 1-,l1_s42:2\nres43 = 1-,l1_s43:2\n"
    "res44 = 1-,l1_s44:2\nres45 = 1-,l1_s45:2\nres46 = 1-,l1_s46:2\nres47 = 1-,l1_s47:2\n";

TOVRIK_SUITE_LABELS(PlayedBoardTest, threads);

class PlayedBoardTest : public ::testing::Test, protected PlantRig {
 protected:
  PlayedBoardTest() : PlantRig(Redis::kPrivate) {}
  void SetUp() override { configure(tovrikIni(redis(), "COM1:1", 2), kSeqFormular); }
  int seqIn(const std::string& key) {
    std::string v = redis().run({"GET", key}, 2);
    return v == "(nil)" || v == "-X-" ? -1 : std::stoi(v);  // "-X-": marked disconnected
  }

  std::atomic<int> seq{0};
};

TEST_F(PlayedBoardTest, SpacedRequestsFailuresAndThePortSearchAfterTheBoardIsGone) {
  PtyPair& com1 = serial.add("COM1");
  auto board = std::make_unique<PlayedBoard>(com1, boardOne(seq));
  auto ctl = startController();

  // Written at least 250 ms apart, as far as the board's end of the line can tell (the link's
  // own write times are checked where the link runs in the test).
  ASSERT_TRUE(waitFor([&] { return fixedReadsSince(*board, {}) >= 12; })) << txLog();
  std::vector<Clock::time_point> arrivals;
  for (const auto& r : board->timedRequests()) arrivals.push_back(r.at);
  EXPECT_EQ(spacingShortfall(arrivals, kTxRequestSpacing), std::nullopt);

  // Silence: every failed fixed read is logged.
  board->silent = true;
  ASSERT_TRUE(waitFor([&] { return countOf(txLog(), "TxErr:l1,4") >= 3; })) << txLog();
  EXPECT_TRUE(std::regex_search(txLog(), std::regex(R"(TxErr:l1,4[0-7]:TxSize:响应字节数不足\n)")));

  // Answering again: fresh values arrive.
  const int before = seq.load();
  board->silent = false;
  ASSERT_TRUE(waitFor([&] {
    for (int fc = 0x40; fc <= 0x47; ++fc)
      if (seqIn(tovrik::sprintf("l1_s%02x", fc)) > before) return true;
    return false;
  })) << txLog();

  // The port goes away: the master searches COM1 … COM9 and resumes on the port where the
  // board now answers.
  board.reset();
  com1.hangUp();
  std::filesystem::remove(serial.path() + "/COM1");
  ASSERT_TRUE(waitFor([&] { return txLog().find("COM1 Err:OpenCom") != std::string::npos; }))
      << txLog();
  auto moved = std::make_unique<PlayedBoard>(serial.add("COM4"), boardOne(seq));
  ASSERT_TRUE(waitFor([&] { return fixedReadsSince(*moved, {}) >= 2; }, 40s)) << txLog();
  EXPECT_NE(txLog().find(" Check... COM4\n"), std::string::npos) << txLog();
  EXPECT_TRUE(ctl->running());
}

TEST_F(PlayedBoardTest, RedisOutagesDoNotSlowTheBusAndValuesReturnWithRedis) {
  PlayedBoard board(serial.add("COM1"), boardOne(seq));
  auto ctl = startController();
  ASSERT_TRUE(waitFor([&] { return fixedReadsSince(board, {}) >= 3; })) << txLog();

  // The bus allows 4 exchanges a second; a Redis that is up, gone or frozen must leave it
  // near that rate.
  auto rateOver = [&](std::chrono::seconds window) {
    auto t0 = Clock::now();
    std::this_thread::sleep_for(window);
    return static_cast<double>(fixedReadsSince(board, t0)) / window.count();
  };
  EXPECT_GE(rateOver(6s), 3.0) << "Redis up";
  redis().stop();
  EXPECT_GE(rateOver(6s), 3.0) << "Redis stopped";
  redis().start();
  ASSERT_TRUE(waitFor([&] { return seqIn("l1_s40") > 0 || seqIn("l1_s44") > 0; }, 20s))
      << "values reach the restarted Redis";
  redis().pause();
  double frozen = rateOver(6s);
  redis().resume();
  EXPECT_GE(frozen, 3.0) << "Redis frozen";
}

// ---- start-up argument -----------------------------------------------------------------

TEST(Master, MalformedStart485EndsWithStatusOneTheMessageAndTheUsage) {
  struct Case {
    std::string ini;
    std::vector<std::string> args;
    std::string shown;
  } cases[] = {
      {"start-485 = COM3\n", {}, "COM3"},
      {"start-485 =\n", {"-start-485=COM1:1"}, ""},  // the file wins, even when empty
      {"[common]\n", {"-start-485=com1:1,a"}, "com1:1,a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    TempDir dir;
    dir.write("tovrik.ini", c.ini);
    std::vector<std::string> args = c.args;
    args.push_back(httpdFlag(freePort()));
    args.push_back("-redis=127.0.0.1:" + std::to_string(freePort()));
    ProcessResult r = runProcess(TOVRIK_BINARY, args, controllerOptions(dir.path(), dir.path()));
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE(r.out.find("\n无效参数:start-485server=" + c.shown + "\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("Usage of tovrik:"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace tovrik::test
