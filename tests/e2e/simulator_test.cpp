// The built controller in simulator mode on one end of a socat pty pair, driven from the
// other end: first byte for byte, then by the real link as a master would.
#include <gtest/gtest.h>

#include <regex>

#include "bus/frame.h"
#include "bus/tx485.h"
#include "platform/serial_port.h"
#include "platform/text.h"
#include "support/fixed_read_pattern.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/suite_labels.h"
#include "support/tempdir.h"

namespace tovrik {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::fixedReadPattern;

TOVRIK_SUITE_LABELS(SimulatorProcess, threads);

TEST(SimulatorProcess, BadArgumentPrintsUsageAndExits1) {
  test::TempDir dir;
  for (const std::string arg : {"COM2", "COM2:x", "2:1"}) {
    test::ProcessOptions o;
    o.cwd = dir.path();
    o.env["TOVRIK_SERIAL_DIR"] = dir.path();
    auto r = test::runProcess(TOVRIK_BINARY, {"-start-kzb=" + arg}, o);
    EXPECT_EQ(r.exitStatus, 1) << arg;
    EXPECT_NE(r.out.find("无效参数:start-kzb=" + arg + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("start-kzb"), std::string::npos) << "usage on stderr: " << r.err;
  }
}

TOVRIK_SUITE_LABELS(SimulatorOnPtyPair, threads);

// socat joins COM1 (the test's end) and COM2 (the simulator's), both in a private serial
// directory; the simulator runs as `tovrik -start-kzb=com2:1`.
class SimulatorOnPtyPair : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::socatPath().empty()) GTEST_SKIP() << "socat is not installed (scripts/deps.sh)";
    socat = std::make_unique<test::SocatPair>(dir.path(), "COM1", "COM2");
    test::ProcessOptions o;
    o.cwd = work.path();
    o.env["TOVRIK_SERIAL_DIR"] = dir.path();
    o.timeout = std::chrono::hours(1);
    sim = std::make_unique<test::BackgroundProcess>(
        TOVRIK_BINARY, std::vector<std::string>{"-start-kzb=com2:1"}, o);
    ASSERT_TRUE(sim->waitForOut("启动控制板模拟器，连接[COM2]口模拟1#控制板...\n")) << sim->out();
  }
  void TearDown() override {
    if (sim) sim->stop();
  }

  test::SerialDir dir;
  test::TempDir work;
  std::unique_ptr<test::SocatPair> socat;
  std::unique_ptr<test::BackgroundProcess> sim;
};

// Sends one frame and collects what comes back within a generous time.
Bytes exchange(SerialPort& sp, const Bytes& request, size_t replyLen) {
  EXPECT_FALSE(sp.write(request.data(), request.size()).second);
  Bytes reply(replyLen);
  auto [n, err] = sp.read(reply.data(), reply.size(), replyLen ? 3000ms : 500ms);
  EXPECT_FALSE(err) << err.text();
  reply.resize(n);
  return reply;
}

Bytes req(uint8_t b0, uint8_t fc, uint8_t b2 = 0, uint8_t b3 = 0) {
  Bytes f{b0, fc, b2, b3, 0, 0};
  SetCrc16(f);
  return f;
}

TEST_F(SimulatorOnPtyPair, AnswersTheReplyTableByteForByte) {
  SerialPort sp;
  ASSERT_FALSE(sp.open(SerialConfig{"COM1", 9600, 100ms}));

  // Probe: only for its own address.
  EXPECT_EQ(exchange(sp, probeFrame(1), 3), (Bytes{1, 'O', 'K'}));
  EXPECT_EQ(exchange(sp, probeFrame(2), 0), Bytes{});

  // Fixed reads carry the pattern bytes, whatever the address.
  EXPECT_EQ(exchange(sp, req(1, 0x40), 23), fixedReadPattern(1, 0x40, 12));
  EXPECT_EQ(exchange(sp, req(2, 0x45), 23), fixedReadPattern(2, 0x45, 12));

  // Start/stop shows in the status byte of the next status read.
  EXPECT_EQ(exchange(sp, req(1, 0x37, 0xA0), 3), (Bytes{1, 'O', 'K'}));
  Bytes status = exchange(sp, req(1, 0x43), 23);
  ASSERT_EQ(status.size(), 23u);
  EXPECT_EQ(status[15], 0xA0);
  EXPECT_EQ(status[16], 0x00);

  // Limit register 0x48: 0xF4 at start, then what a limit write stored.
  EXPECT_EQ(exchange(sp, req(1, 0x51, 0x48, 0x02), 4), (Bytes{1, 0x51, 0x00, 0xF4}));
  EXPECT_EQ(exchange(sp, req(1, 0x61, 0x48, 0xE0), 3), (Bytes{1, 'O', 'K'}));
  EXPECT_EQ(exchange(sp, req(1, 0x51, 0x48, 0x02), 4), (Bytes{1, 0x51, 0x00, 0xE0}));

  // Register 0x30 set to 50 reads back as 500 in bytes 17 and 18.
  EXPECT_EQ(exchange(sp, req(1, 0x30, 0x30, 50), 3), (Bytes{1, 'O', 'K'}));
  status = exchange(sp, req(1, 0x43), 23);
  ASSERT_EQ(status.size(), 23u);
  EXPECT_EQ(status[17], 0xF4);
  EXPECT_EQ(status[18], 0x01);

  // Code 0x20 is logged and not answered.
  EXPECT_EQ(exchange(sp, Bytes{1, 0x20}, 0), Bytes{});
  ASSERT_TRUE(sim->waitForOut("<-2/2:0120\n")) << sim->out();

  // Console lines carry the hh:mm:ss.uuuuuu header.
  const std::string out = sim->out();
  EXPECT_TRUE(std::regex_search(out, std::regex("\\d\\d:\\d\\d:\\d\\d\\.\\d{6} <-4/4:01800180\n")))
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\\d{6} ->3:014f4b\n"))) << out;
  EXPECT_NE(out.find("启停:00000000 -> 10100000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("频率变更:sxxpl:48  244 -> 224\n"), std::string::npos) << out;
  EXPECT_NE(out.find("频率变更:sdpl:30  0 -> 50\n"), std::string::npos) << out;
}

TEST_F(SimulatorOnPtyPair, TheLinkAsMasterHasEveryRequestKindAccepted) {
  test::TempDir logs;
  MyFileLog txLog(logs.file("tx.log"));
  Tx485Server link("", txLog);
  // The simulator answers the probe on COM1, the first port searched. A loaded machine may
  // delay the very first answer past the reply window; the master searches again then too.
  std::string found;
  for (int i = 0; i < 5 && found.empty(); ++i) found = link.checkCom({1});
  ASSERT_EQ(found, "COM1") << test::readFile(logs.file("tx.log"));

  Bytes fixed(kFixReadReplySize);
  ASSERT_EQ(link.SendAndRecv(fixReadFrame(1, 0x41, 500), fixed), kFixReadReplySize);
  EXPECT_FALSE(checkFixReadReply(fixed, 1));
  EXPECT_EQ(fixed, fixedReadPattern(1, 0x41, 12));

  Bytes ok(kOkReplySize);
  EXPECT_EQ(link.SendAndRecv(setFrequencyFrame(1, 0x30, 4000), ok), kOkReplySize);
  EXPECT_FALSE(checkOkReply(ok));

  Bytes limit(kLimitReadReplySize);
  ASSERT_EQ(link.SendAndRecv(limitReadFrame(1, 0x01, 0x48), limit), kLimitReadReplySize);
  auto [upper, err] = checkLimitReadReply(limit, 1, 0x51);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(upper, 0xF4);

  EXPECT_EQ(link.SendAndRecv(limitWriteFrame(1, 0x01, 0x48, 0xC8), ok), kOkReplySize);
  EXPECT_FALSE(checkOkReply(ok));
  ASSERT_EQ(link.SendAndRecv(limitReadFrame(1, 0x01, 0x48), limit), kLimitReadReplySize);
  EXPECT_EQ(checkLimitReadReply(limit, 1, 0x51).first, 0xC8);

  const std::string tx = test::readFile(logs.file("tx.log"));
  EXPECT_NE(tx.find(" COM1:" + hexText(fixReadFrame(1, 0x41, 500)) + "=" +
                    hexText(fixedReadPattern(1, 0x41, 12)) + "\n"),
            std::string::npos)
      << tx;
  EXPECT_EQ(tx.find("Err:"), std::string::npos) << tx;
}

}  // namespace
}  // namespace tovrik
