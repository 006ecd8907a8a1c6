// The link against a board played by the test on the other end of a pty: reply window,
// drain, request spacing across threads and ports, failures contained, and the port search.
#include "bus/tx485.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "bus/tx485_requests.h"
#include "support/checks.h"
#include "support/debug_log.h"
#include "support/played_board.h"
#include "support/pty.h"
#include "support/suite_labels.h"
#include "support/tempdir.h"

namespace tovrik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Bytes;
using test::countOf;
using test::PlayedBoard;

Bytes fixedReply(uint8_t addr) {
  Bytes r(23);
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(0xA0 + i);
  r[0] = addr;
  return r;
}

std::string hex(const Bytes& b) {
  return hexText(b);
}

TOVRIK_SUITE_LABELS(Tx485Test, threads);

class Tx485Test : public ::testing::Test {
 protected:
  void SetUp() override {
    link.setRequestTap([this](Clock::time_point at, std::span<const uint8_t> req) {
      std::lock_guard g(tapMu);
      writes.push_back({at, Bytes(req.begin(), req.end())});
    });
  }
  std::string txText() { return test::readFile(logDir.file("tx.log")); }
  Clock::time_point lastWrite() {
    std::lock_guard g(tapMu);
    return writes.back().first;
  }
  std::string debug() { return debugTrace.text(); }

  test::ScopedDebugLog debugTrace{test::ScopedDebugLog::kCapture};
  test::SerialDir dir;
  test::TempDir logDir;
  MyFileLog txLog{logDir.file("tx.log")};
  Tx485Server link{"COM1", txLog};
  std::mutex tapMu;
  std::vector<std::pair<Clock::time_point, Bytes>> writes;
};

TEST_F(Tx485Test, CompleteReplyEndsTheExchangeAtOnceAndIsLogged) {
  auto& pty = dir.add("COM1");
  PlayedBoard board(pty, [](const Bytes& req) { return fixedReply(req[0]); });
  const Bytes req = fixReadFrame(1, 0x43, 500);
  Bytes res(23);
  ASSERT_EQ(link.SendAndRecv(req, res), 23u);
  EXPECT_EQ(res, fixedReply(1));
  EXPECT_EQ(board.requests(), std::vector<Bytes>{req});
  EXPECT_EQ(link.lastReq(), req);

  // Reads stop with the one that completes the reply: no empty read waits for the window.
  std::istringstream lines(debug());
  std::string line, lastRead;
  while (std::getline(lines, line))
    if (line.rfind("<-", 0) == 0) lastRead = line;
  EXPECT_NE(lastRead.rfind("<-0:", 0), 0u) << debug();

  const std::string tx = txText();
  EXPECT_NE(tx.find(" OpenCom COM1 ok\n"), std::string::npos) << tx;
  EXPECT_NE(tx.find(" COM1:" + hex(req) + "=" + hex(fixedReply(1)) + "\n"), std::string::npos)
      << tx;
}

TEST_F(Tx485Test, ShortReplyIsCountedAfterTheWindowAndThePortStaysOpen) {
  auto& pty = dir.add("COM1");
  const Bytes full = fixedReply(1);
  const Bytes ten(full.begin(), full.begin() + 10);
  PlayedBoard board(pty, [&](const Bytes&) { return ten; });
  Bytes res(23);
  ASSERT_EQ(link.SendAndRecv(fixReadFrame(1, 0x40, 0), res), 10u);
  EXPECT_GE(Clock::now() - lastWrite(), kTxReplyWindow);
  EXPECT_EQ(Bytes(res.begin(), res.begin() + 10), ten);
  EXPECT_TRUE(link.isOpen());
  EXPECT_NE(txText().find("=" + hex(ten) + "\n"), std::string::npos) << txText();
}

TEST_F(Tx485Test, SilenceGivesZeroOnlyAfterTheWindow) {
  auto& pty = dir.add("COM1");
  PlayedBoard board(pty, [](const Bytes&) { return std::nullopt; });
  const Bytes req = fixReadFrame(1, 0x40, 0);
  Bytes res(23);
  ASSERT_EQ(link.SendAndRecv(req, res), 0u);
  EXPECT_GE(Clock::now() - lastWrite(), kTxReplyWindow);
  EXPECT_GE(link.tmLastRead() - link.tmLastWrite(), kTxReplyWindow);
  EXPECT_TRUE(link.isOpen());
  EXPECT_NE(txText().find(" COM1:" + hex(req) + "=\n"), std::string::npos) << txText();
}

TEST_F(Tx485Test, ZeroLengthReplyBufferWritesAndReadsNothing) {
  auto& pty = dir.add("COM1");
  PlayedBoard board(pty);
  const Bytes req = probeFrame(1);
  ASSERT_EQ(link.SendAndRecv(req, std::span<uint8_t>()), 0u);
  EXPECT_NE(txText().find(" COM1:" + hex(req) + "=\n"), std::string::npos) << txText();
  // The request did go out, and the board's answer is left for the next drain.
  board.waitRequests(1);
  EXPECT_EQ(board.requests(), std::vector<Bytes>{req});
  EXPECT_EQ(debug().find("<-"), std::string::npos) << "nothing read";
}

TEST_F(Tx485Test, StaleInputIsDrainedBeforeTheRequestAndLoggedOnce) {
  auto& pty = dir.add("COM1");
  ASSERT_TRUE(link.Open());
  Bytes noise(100);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<uint8_t>(i);
  pty.write(noise);
  ASSERT_TRUE(pty.waitSlavePending(noise.size()));

  PlayedBoard board(pty);
  Bytes res(3);
  ASSERT_EQ(link.SendAndRecv(setFrequencyFrame(1, 0x30, 4000), res), 3u);
  EXPECT_EQ(res, (Bytes{1, 'O', 'K'}));

  // 80 bytes in the first read, 20 in the second; the line shows the total and the last read.
  const std::string tx = txText();
  EXPECT_EQ(countOf(tx, "Warn.Gr:"), 1u) << tx;
  EXPECT_NE(tx.find("Warn.Gr:100[" + hex(Bytes(noise.begin() + 80, noise.end())) + "]\n"),
            std::string::npos)
      << tx;
}

TEST_F(Tx485Test, ADeviceBabblingOnTheBusCannotHoldIt) {
  auto& pty = dir.add("COM1");
  ASSERT_TRUE(link.Open());
  test::Babbler babbler(pty);

  // Each exchange gives up after its bounded drain, without writing, and says why; the
  // port stays open. Lines about it come at most once a second.
  const auto t0 = Clock::now();
  int dropped = 0;
  while (Clock::now() - t0 < 2500ms) {
    Bytes res(3);
    const auto begun = Clock::now();
    auto [n, err] = link.Exchange(setFrequencyFrame(1, 0x30, 4000), res);
    EXPECT_EQ(err, ErrTxInterfered);
    EXPECT_EQ(n, 0u);
    EXPECT_LT(Clock::now() - begun, 5s) << "the drain must end although the input does not";
    ++dropped;
  }
  babbler.stop();
  EXPECT_TRUE(link.isOpen());
  EXPECT_TRUE(link.lastReq().empty()) << "nothing was written";
  const std::string tx = txText();
  const size_t told = countOf(tx, ".Noise:");
  EXPECT_GE(told, 1u) << tx;
  EXPECT_LE(told, 3u) << dropped << " dropped exchanges in 2.5 s\n" << tx;

  // Once the babbling stops, what is left is drained and the bus works again.
  PlayedBoard board(pty);
  ASSERT_TRUE(test::waitFor([&] {
    Bytes res(3);
    return link.Exchange(setFrequencyFrame(1, 0x30, 4000), res).second != ErrTxInterfered;
  }));
  Bytes res(3);
  EXPECT_EQ(link.Exchange(setFrequencyFrame(1, 0x30, 4100), res),
            std::make_pair(size_t{3}, Error()));
}

TEST_F(Tx485Test, RequestsAreSpacedWriteToWriteAcrossThreadsAndExchangesStayWhole) {
  auto& pty = dir.add("COM1");
  PlayedBoard board(pty);
  std::atomic<int> mismatches{0}, shortReplies{0};
  auto task = [&](uint8_t addr) {
    for (int i = 0; i < 3; ++i) {
      Bytes res(3);
      if (link.SendAndRecv(setFrequencyFrame(addr, 0x30, 1000 + i), res) != 3)
        ++shortReplies;
      else if (res[0] != addr)
        ++mismatches;  // another task's reply: exchanges interleaved
    }
  };
  std::thread a(task, 1), b(task, 2);
  a.join();
  b.join();
  EXPECT_EQ(shortReplies, 0);
  EXPECT_EQ(mismatches, 0);

  std::lock_guard g(tapMu);
  ASSERT_EQ(writes.size(), 6u);
  for (size_t i = 1; i < writes.size(); ++i)
    EXPECT_GE(writes[i].first - writes[i - 1].first, kTxRequestSpacing) << "write " << i;
}

TEST_F(Tx485Test, SpacingHoldsAcrossAPortChange) {
  auto& one = dir.add("COM1");
  auto& two = dir.add("COM2");
  PlayedBoard b1(one), b2(two);
  Bytes res(3);
  ASSERT_EQ(link.SendAndRecv(startStopFrame(1, 0x80), res), 3u);
  link.setComName("COM2");
  EXPECT_FALSE(link.isOpen()) << "renaming closes the old port";
  ASSERT_EQ(link.SendAndRecv(startStopFrame(1, 0x00), res), 3u);
  EXPECT_EQ(b2.requests().size(), 1u);
  std::lock_guard g(tapMu);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_GE(writes[1].first - writes[0].first, kTxRequestSpacing);
}

TEST_F(Tx485Test, HangUpIsContainedAsZeroWithThePortClosed) {
  auto& pty = dir.add("COM1");
  // The board hangs up on the request, from its own thread, so no descriptor is closed
  // under a reader's feet.
  PlayedBoard board(pty, [&](const Bytes&) {
    pty.hangUp();
    return std::nullopt;
  });
  Bytes res(23);
  EXPECT_EQ(link.Exchange(fixReadFrame(1, 0x40, 0), res),
            std::make_pair(size_t{0}, ErrTxPortFailed));
  EXPECT_FALSE(link.isOpen());
  std::string tx = txText();
  EXPECT_NE(tx.find(" Err:COM1.ReadErr:"), std::string::npos) << tx;

  // The dead port cannot be reopened: the next exchange fails at once, with both lines.
  EXPECT_EQ(link.Exchange(fixReadFrame(1, 0x41, 0), res), std::make_pair(size_t{0}, ErrTxNoPort));
  EXPECT_FALSE(link.isOpen());
  tx = txText();
  EXPECT_NE(tx.find(" COM1 Err:OpenCom "), std::string::npos) << tx;
  EXPECT_NE(tx.find(" Err:COM1--OpenErr:"), std::string::npos) << tx;
  // Each failure is one line, with no empty line after it.
  EXPECT_EQ(tx.find("\n\n"), std::string::npos) << tx;
}

TEST_F(Tx485Test, WithoutAPortNameAnExchangeFailsAtOnceAndSaysSo) {
  // What the link is after a port search that found nothing: the master counts its fixed
  // reads as failed several times a second, so nothing is logged per exchange.
  Tx485Server none("", txLog);
  Bytes res(3);
  auto [n, err] = none.Exchange(probeFrame(1), res);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(err, ErrTxNoPort);
  EXPECT_FALSE(none.isOpen());
  EXPECT_TRUE(none.lastReq().empty());
  EXPECT_EQ(TxFc30(none, txLog, 1, 0x30, 4000), ErrTxNoPort) << "a command says so";
  EXPECT_EQ(txText().find("Err:"), std::string::npos) << txText();
}

TEST_F(Tx485Test, CheckComKeepsTheFirstPortWhereABoardAnswers) {
  // COM1 missing, COM2 silent, COM3 has board 5, COM4 would answer too but comes later.
  auto& silent = dir.add("COM2");
  auto& com3 = dir.add("COM3");
  auto& com4 = dir.add("COM4");
  auto board5 = [](const Bytes& req) -> std::optional<Bytes> {
    if (req[0] != 5) return std::nullopt;
    return Bytes{5, 'O', 'K'};
  };
  PlayedBoard quiet(silent, [](const Bytes&) { return std::nullopt; });
  PlayedBoard b3(com3, board5), b4(com4, board5);

  EXPECT_EQ(link.checkCom({4, 5}), "COM3");
  EXPECT_EQ(link.comName(), "COM3");
  EXPECT_TRUE(link.isOpen());
  EXPECT_EQ(quiet.requests(), (std::vector<Bytes>{probeFrame(4), probeFrame(5)}));
  EXPECT_EQ(b3.requests(), (std::vector<Bytes>{probeFrame(4), probeFrame(5)}));
  EXPECT_TRUE(b4.requests().empty());

  const std::string tx = txText();
  EXPECT_NE(tx.find(" COM1 Err:OpenCom "), std::string::npos) << tx;
  EXPECT_EQ(countOf(tx, " Check... COM2\n"), 2u) << tx;
  EXPECT_EQ(countOf(tx, " Check... COM3\n"), 2u) << tx;
  // The silent port was given back.
  SerialPort sp;
  EXPECT_FALSE(sp.open(SerialConfig{"COM2"}));
}

TEST_F(Tx485Test, CheckComWithNoBoardAnsweringClearsThePortName) {
  auto& com3 = dir.add("COM3");
  PlayedBoard wrongAddress(com3, [](const Bytes&) { return Bytes{9, 'O', 'K'}; });
  EXPECT_EQ(link.checkCom({1}), "");
  EXPECT_EQ(link.comName(), "");
  EXPECT_FALSE(link.isOpen());
  EXPECT_EQ(wrongAddress.requests().size(), 1u);
}

}  // namespace
}  // namespace tovrik
