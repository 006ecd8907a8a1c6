// The controller as a process driving inverters on a board played by the test on a pty,
// with a real redis-server: the control journal replayed at every start into the fixed
// reads, set-frequency changes re-sent until a status read confirms them, two pending
// changes alternating, and start/stop changing what the fixed reads carry.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/text.h"
#include "support/checks.h"
#include "support/plant_rig.h"
#include "support/played_board.h"
#include "support/raw_http.h"
#include "support/suite_labels.h"

namespace tovrik::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Inverter 1 is bound to fixed read 0x43 and commanded with 0x30, inverter 2 to 0x47 and
// 0x31. The status reads carry the run word, the alarm word and both present frequencies.
const char* const kInverterFormular =
    "[kzb:1]\n"
    "res40 = 1-,l1_x40:1u\nres41 = 1-,l1_x41:1u\nres42 = 1-,l1_x42:1u\n"
    "res43 = 2-,l1_yx_ztw:1u,l1_bj_ztw:1u,l1_1_pl:2u,l1_2_pl:2u\n"
    "bpqFc = 1:43-30--,2:47-31--\n";

// A board whose inverters report the frequencies the test sets (it does not follow the
// set-frequency commands by itself) and whose run word follows the start/stop commands.
class InverterBoard {
 public:
  explicit InverterBoard(PtyPair& pty) : pty_(pty), thread_([this] { run(); }) {}
  ~InverterBoard() {
    stop_ = true;
    thread_.join();
  }
  struct Request {
    Clock::time_point at;
    Bytes bytes;
    int reported1 = 0;  // for a status read: the l1_1_pl it answered with
  };
  std::vector<Request> requests() {
    std::lock_guard g(mu_);
    return requests_;
  }
  // Requests with function code `fc` since index `from` of the request list.
  std::vector<Request> withCode(uint8_t fc, size_t from = 0) {
    std::vector<Request> out;
    auto all = requests();
    for (size_t i = from; i < all.size(); ++i)
      if (all[i].bytes[1] == fc) out.push_back(all[i]);
    return out;
  }
  // The frequency field of the next fixed read with code `fc` that arrives from now on.
  std::optional<int> nextFixedRead(uint8_t fc) {
    size_t from = requests().size();
    std::optional<int> v;
    waitFor([&] {
      auto r = withCode(fc, from);
      if (r.empty()) return false;
      v = r[0].bytes[2] | r[0].bytes[3] << 8;
      return true;
    });
    return v;
  }

  std::atomic<int> runWord{0xC0};
  std::atomic<int> pl1{0}, pl2{0};

 private:
  void run() {
    Bytes f;
    Clock::time_point at;
    while (!stop_) {
      size_t want = f.size() < 2 ? 2 : (f[1] == 0x80 ? 4 : 6);
      Bytes got = pty_.read(want - f.size(), 20ms);
      if (f.empty() && !got.empty()) at = Clock::now();
      f.insert(f.end(), got.begin(), got.end());
      if (f.size() < 2 || f.size() < (f[1] == 0x80 ? 4u : 6u)) continue;
      Request req{at, f};
      Bytes reply;
      if (f[1] == 0x43 || f[1] == 0x47) {
        reply.assign(23, 0);
        reply[0] = f[0];
        reply[2] = static_cast<uint8_t>(runWord.load());
        req.reported1 = pl1.load();
        reply[4] = static_cast<uint8_t>(req.reported1);
        reply[5] = static_cast<uint8_t>(req.reported1 >> 8);
        reply[6] = static_cast<uint8_t>(pl2.load());
        reply[7] = static_cast<uint8_t>(pl2.load() >> 8);
      } else if (f[1] >= 0x40 && f[1] <= 0x47) {
        reply.assign(23, 0x11);
        reply[0] = f[0];
      } else {
        if (f[1] == 0x37) runWord = f[2];
        reply = {f[0], 'O', 'K'};
      }
      {
        std::lock_guard g(mu_);
        requests_.push_back(req);
      }
      pty_.write(reply);
      f.clear();
    }
  }
  PtyPair& pty_;
  std::mutex mu_;
  std::vector<Request> requests_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TOVRIK_SUITE_LABELS(InverterE2e, threads);

class InverterE2e : public ::testing::Test, protected PlantRig {
 protected:
  InverterE2e() : PlantRig(Redis::kPrivate) {}
  void SetUp() override { configure("start-485 = COM1:1\n" + redisSection(2), kInverterFormular); }
  // Publishes a control request once the controller listens on the channel.
  void request(const std::string& text) {
    ASSERT_TRUE(publishUntil(redis(), "gl_ctrl_req", text)) << "nobody listens on gl_ctrl_req";
  }
};

TEST_F(InverterE2e, EveryStartReplaysTheJournalIntoTheFixedReads) {
  dir.write("data/pl.csv",
            "2019-11-07 09:30:05,l1,1,sdpl,4000\n"
            "2019-11-07 09:30:06,l2,1,sdpl,100\n"
            "2019-11-07 09:30:07,l1,2,sdpl,3000\n"
            "2019-11-07 09:30:08,l1,1,\"sdpl,1\n"  // a torn line: skipped
            "2019-11-07 09:30:09,l1,2,stop\n");
  InverterBoard board(serial.add("COM1"));
  {
    auto ctl = startController();
    EXPECT_EQ(board.nextFixedRead(0x43), 4000) << txLog();
    EXPECT_EQ(board.nextFixedRead(0x47), 0) << txLog();  // inverter 2 is held stopped
    // Start-up publishes the replayed settings to Redis too, where a setting in flight when
    // the last run ended may stand without having reached the journal; only those: a limit
    // never read nor set is no value of 0 Hz.
    EXPECT_EQ(redis().run({"GET", "l1_1_sdpl"}, 2), "4000");
    EXPECT_EQ(redis().run({"GET", "l1_2_sdpl"}, 2), "3000");
    for (const char* key : {"l1_1_sxpl", "l1_1_xxpl", "l1_2_sxpl", "l1_2_xxpl"})
      EXPECT_EQ(redis().run({"EXISTS", key}, 2), "0") << key;
    ctl->stop();
  }
  // What the control handlers append meanwhile is in force at the next start.
  std::string journal = readFile(dir.file("data/pl.csv"));
  dir.write("data/pl.csv", journal +
                               "2019-11-07 10:00:00,l1,1,sdpl,+3500\n"
                               "2019-11-07 10:00:01,l1,2,start\n");
  auto ctl = startController();
  EXPECT_EQ(board.nextFixedRead(0x43), 3500) << txLog();
  EXPECT_EQ(board.nextFixedRead(0x47), 3000) << txLog();
  EXPECT_TRUE(ctl->running());
}

TEST_F(InverterE2e, SetFrequencyIsResentAtMostOnceASecondUntilAStatusReadConfirmsIt) {
  InverterBoard board(serial.add("COM1"));
  board.pl1 = 2000;
  auto ctl = startController();
  // The controller knows inverter 1 runs once a status read has been evaluated.
  ASSERT_TRUE(waitFor([&] { return redis().run({"GET", "l1_1_runing"}, 2) == "1"; })) << txLog();

  request("l1_1,mbpl,4200");
  ASSERT_TRUE(waitFor([&] { return board.withCode(0x30).size() >= 6; })) << txLog();
  auto sent = board.withCode(0x30);
  // Sent by the request, then by the polling cycle at once (never sent before), then at most
  // once a second. The rule holds for the moments the cycle decides to send; the first
  // re-send may also have waited for the request's own exchange, so spacing is measured
  // between later re-sends, as the board's end of the line sees them.
  std::vector<Clock::time_point> resends;
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].bytes[2] | sent[i].bytes[3] << 8, 4200);
    if (i >= 2) resends.push_back(sent[i].at);
  }
  EXPECT_EQ(spacingShortfall(resends, 1s), std::nullopt);
  EXPECT_EQ(board.nextFixedRead(0x43), 4200);  // the bound fixed read carries it too
  EXPECT_EQ(redis().run({"GET", "l1_1_sdpl"}, 2), "4200");
  EXPECT_EQ(redis().run({"TTL", "l1_1_sdpl"}, 2), "-1");

  // A status read that reports the target ends the re-sends.
  board.pl1 = 4200;
  size_t confirmedAt = 0;
  ASSERT_TRUE(waitFor([&] {
    auto all = board.requests();
    for (size_t i = 0; i < all.size(); ++i) {
      bool status = all[i].bytes[1] == 0x43 || all[i].bytes[1] == 0x47;
      if (status && all[i].reported1 == 4200) {
        confirmedAt = i;
        return true;
      }
    }
    return false;
  }));
  const size_t seen = board.requests().size();
  ASSERT_TRUE(waitFor([&] { return board.requests().size() >= seen + 10; })) << txLog();
  EXPECT_TRUE(board.withCode(0x30, confirmedAt + 1).empty()) << txLog();

  // The request was journalled, so a restart restores it.
  EXPECT_NE(readFile(dir.file("data/pl.csv")).find(",l1,1,sdpl,4200\n"), std::string::npos);
}

// The board takes at most 50.00 Hz: a larger set frequency goes out as 5000 and is kept as
// 5000 everywhere, so a status read reporting 5000 confirms it; the reply says it was limited.
TEST_F(InverterE2e, ASetFrequencyAboveTheLimitIsSentKeptAndConfirmedAsTheLimit) {
  InverterBoard board(serial.add("COM1"));
  board.pl1 = 2000;
  auto ctl = startController();
  ASSERT_TRUE(waitFor([&] { return redis().run({"GET", "l1_1_runing"}, 2) == "1"; })) << txLog();

  for (const std::string asked : {"6000", "2147483647"}) {
    SCOPED_TRACE(asked);
    const size_t from = board.requests().size();
    const RawReply r = rawGet(port, "/gl/bpq?gl=l1&sb=1&dz=chg&sdpln=" + asked);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "sdpl " + asked + "\n频率已限制为5000");
    const auto sent = board.withCode(0x30, from);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].bytes[2] | sent[0].bytes[3] << 8, 5000);
    EXPECT_EQ(redis().run({"GET", "l1_1_sdpl"}, 2), "5000");
    const std::string rtd = rawGet(port, "/gl/rtd").body;
    EXPECT_NE(rtd.find("\"l1_1_sdpl\":5000"), std::string::npos) << rtd;
    const std::vector<std::string> journal = linesOf(readFile(dir.file("data/pl.csv")));
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back().substr(journal.back().find(',')), ",l1,1,sdpl,5000");
    EXPECT_EQ(board.nextFixedRead(0x43), 5000);
  }

  // The board reports 5000: the pending change is confirmed and the re-sends end.
  board.pl1 = 5000;
  size_t confirmedAt = 0;
  ASSERT_TRUE(waitFor([&] {
    auto all = board.requests();
    for (size_t i = all.size(); i-- > 0;)
      if (all[i].bytes[1] == 0x43 && all[i].reported1 == 5000) {
        confirmedAt = i;
        return true;
      }
    return false;
  }));
  const size_t seen = board.requests().size();
  ASSERT_TRUE(waitFor([&] { return board.requests().size() >= seen + 10; })) << txLog();
  EXPECT_TRUE(board.withCode(0x30, confirmedAt + 1).empty()) << txLog();
}

TEST_F(InverterE2e, TwoPendingChangesOfOneBoilerAlternate) {
  InverterBoard board(serial.add("COM1"));
  auto ctl = startController();
  ASSERT_TRUE(waitFor([&] { return redis().run({"GET", "l1_2_runing"}, 2) == "1"; })) << txLog();
  request("l1_1,mbpl,4100");
  request("l1_2,mbpl,3100");
  ASSERT_TRUE(waitFor([&] {
    return board.withCode(0x30).size() + board.withCode(0x31).size() >= 9;
  })) << txLog();
  std::vector<uint8_t> codes;
  for (const auto& r : board.requests())
    if (r.bytes[1] == 0x30 || r.bytes[1] == 0x31) codes.push_back(r.bytes[1]);
  // After both have been sent once from their requests and once more from the polling
  // cycle, neither is sent twice in a row.
  for (size_t i = 5; i < codes.size(); ++i) EXPECT_NE(codes[i], codes[i - 1]) << i;
}

TEST_F(InverterE2e, StopAndStartChangeTheRunWordAndWhatTheBoundFixedReadCarries) {
  InverterBoard board(serial.add("COM1"));
  board.pl1 = 4500;
  dir.write("data/pl.csv", "2019-11-07 09:30:05,l1,1,sdpl,4500\n");
  auto ctl = startController();
  ASSERT_TRUE(waitFor([&] { return redis().run({"GET", "l1_1_runing"}, 2) == "1"; })) << txLog();
  EXPECT_EQ(board.nextFixedRead(0x43), 4500);

  request("l1_1,stop");
  ASSERT_TRUE(waitFor([&] { return !board.withCode(0x37).empty(); })) << txLog();
  EXPECT_EQ(board.withCode(0x37)[0].bytes[2], 0x40);  // 0xC0 without slot 0
  EXPECT_NE(txLog().find(" stop 0.1:c0,80,7f,40\n"), std::string::npos) << txLog();
  ASSERT_TRUE(waitFor([&] { return redis().run({"GET", "l1_1_stoped"}, 2) == "1"; }));
  // A fixed read built before the acknowledgement may still be waiting for the bus.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(board.nextFixedRead(0x43), 0);

  std::this_thread::sleep_for(1100ms);  // past the start/stop rate limit
  request("l1_1,start");
  ASSERT_TRUE(waitFor([&] { return board.withCode(0x37).size() >= 2; })) << txLog();
  EXPECT_EQ(board.withCode(0x37)[1].bytes[2], 0xC0);
  ASSERT_TRUE(waitFor([&] { return txLog().find(" start 0.1:40,80,c0\n") != std::string::npos; }));
  std::this_thread::sleep_for(600ms);  // the acknowledgement, then any read already built
  EXPECT_EQ(board.nextFixedRead(0x43), 4500);
  EXPECT_TRUE(ctl->running());
}

}  // namespace
}  // namespace tovrik::test
