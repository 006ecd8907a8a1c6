// The simulated board: its reply table and register memory, the argument check, and frame
// handling over a pty with the simulator serving on a thread.
#include <gtest/gtest.h>

#include <thread>

#include "app/simulator_mode.h"
#include "platform/logs.h"
#include "support/checks.h"
#include "support/debug_log.h"
#include "support/fd_capture.h"
#include "support/fixed_read_pattern.h"
#include "support/pty.h"
#include "support/suite_labels.h"
#include "tools/kzbSimulator.h"

namespace tovrik {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::fixedReadPattern;

// Builds a six-byte command frame: address, code, two data bytes and two zeros. The data bytes
// default to zero for reads that carry no arguments.
Bytes req(uint8_t b0, uint8_t fc, uint8_t b2 = 0, uint8_t b3 = 0) {
  return Bytes{b0, fc, b2, b3, 0, 0};  // the simulator ignores the check bytes
}

// The expected status reply is the fixed pattern, then the on/off byte, the alarm byte and the
// register bytes. With six register bytes the whole is the 23 bytes that the serving test reads,
// so the pattern supplies 15 of them.
Bytes statusRead(uint8_t b0, uint8_t fc, uint8_t yxzt, Bytes regs) {
  Bytes r = fixedReadPattern(b0, fc, 8);
  r.push_back(yxzt);
  r.push_back(0);  // alarm byte
  r.insert(r.end(), regs.begin(), regs.end());
  return r;
}

// An acknowledgement starts with the address from the request, so this constant fits only frames
// sent to address 1.
const Bytes kAck1{1, 'O', 'K'};

TEST(KzbSimulatorReplies, FreshBoardAnswersEveryCodeAsTheTableSays) {
  struct Case {
    const char* what;
    Bytes frame;
    std::optional<Bytes> reply;
  } cases[] = {
      {"probe to its address", {1, 0x80, 0x01, 0x80}, kAck1},
      {"probe to another address", {2, 0x80, 0x01, 0x80}, std::nullopt},
      {"fixed read 0x40", req(1, 0x40), fixedReadPattern(1, 0x40, 12)},
      {"fixed read 0x46 to another address", req(2, 0x46), fixedReadPattern(2, 0x46, 12)},
      {"pattern wraps modulo 256", req(0xFF, 0x41), fixedReadPattern(0xFF, 0x41, 12)},
      {"status read 0x43", req(2, 0x43), statusRead(2, 0x43, 0, Bytes(6, 0))},
      {"status read 0x47", req(1, 0x47), statusRead(1, 0x47, 0, Bytes(6, 0))},
      {"upper limit register", req(1, 0x51, 0x48, 0x02), Bytes{1, 0x51, 0, 0xF4}},
      {"lower limit register", req(1, 0x51, 0x56, 0x02), Bytes{1, 0x51, 0, 0xFF}},
      {"unknown register", req(1, 0x51, 0x60, 0x02), Bytes{1, 0x51, 0, 0}},
      {"code 0x20", Bytes{1, 0x20}, std::nullopt},
      {"code 0x52", req(1, 0x52, 0x48, 0x02), std::nullopt},
  };
  for (auto& c : cases) {
    // A new simulator for each row keeps one row's frame from changing the registers that a later
    // row reads.
    KzbSimulator sim("COM2", 1);
    // Both sides are optionals, so a row with nullopt passes only if the simulator stays silent;
    // an empty reply would not match.
    EXPECT_EQ(sim.Reply(c.frame), c.reply) << c.what;
  }
}

TEST(KzbSimulatorReplies, WritesShowInLaterReplies) {
  KzbSimulator sim("COM2", 1);
  EXPECT_EQ(sim.Reply(req(1, 0x37, 0xA0)), kAck1);
  EXPECT_EQ(sim.Reply(req(1, 0x30, 0x30, 50)), kAck1);
  EXPECT_EQ(sim.Reply(req(1, 0x36, 0x32, 3)), kAck1);
  // Frequencies come back times ten, low byte first: 50 becomes 500, or 0x01F4, sent as F4 01, and
  // 3 becomes 30, sent as 1E 00. The pair between them was not written and stays zero.
  EXPECT_EQ(sim.Reply(req(1, 0x43)), statusRead(1, 0x43, 0xA0, Bytes{0xF4, 0x01, 0, 0, 30, 0}));

  // The board has address 1 but takes a write sent to 7 and echoes the 7. The read below, sent to
  // 1, sees the new value, so there is one register memory whatever the address.
  EXPECT_EQ(sim.Reply(req(7, 0x61, 0x48, 0xE0)), (Bytes{7, 'O', 'K'}));
  EXPECT_EQ(sim.Reply(req(1, 0x51, 0x48, 0x02)), (Bytes{1, 0x51, 0, 0xE0}));
}

TEST(KzbSimulatorReplies, SetFrequencyIsTakenAsRegisterAndValue) {
  KzbSimulator sim("COM2", 1);
  // A master setting 4000 sends A0 0F: the simulator stores 15 in register a0.
  EXPECT_EQ(sim.Reply(setFrequencyFrame(1, 0x30, 4000)), kAck1);
  // 4000 is 0x0FA0 and travels low byte first, so A0 lands in the register position and 0F in the
  // value position. The register key ends in that byte as lowercase hex.
  EXPECT_EQ(sim.Register("sdpl:a0"), 15);
  EXPECT_EQ(sim.Register("sdpl:30"), 0);
}

TEST(KzbSimulatorReplies, FrameLengthFollowsTheCode) {
  // The pairs 0x37/0x38 and 0x47/0x48 sit on either side of a drop from six bytes to two, so they
  // catch a range that ends one code too early or too late.
  const std::pair<uint8_t, size_t> cases[] = {{0x30, 6}, {0x37, 6}, {0x40, 6}, {0x47, 6},
                                              {0x51, 6}, {0x61, 6}, {0x80, 4}, {0x38, 2},
                                              {0x48, 2}, {0x50, 2}, {0x20, 2}, {0x81, 2}};
  for (auto [fc, len] : cases) EXPECT_EQ(KzbSimulator::ExpectedLength(fc), len) << int(fc);
}

// The port name is folded to upper case and the address is kept modulo 256: 300 - 256 gives 44.
// Leading zeros are accepted, while a sign, a leading space, a missing number or a second colon
// rejects the whole value.
TEST(KzbSimulatorArgs, AcceptsComAndAddressInAnyCase) {
  struct Case {
    const char* arg;
    bool ok;
    const char* com;
    int addr;
  } cases[] = {
      {"com2:1", true, "COM2", 1},    {"COM12:7", true, "COM12", 7},
      {"COM2:300", true, "COM2", 44}, {"COM2:000255", true, "COM2", 255},
      {"COM2", false, "", 0},         {"COM2:x", false, "", 0},
      {"COM2:", false, "", 0},        {"COM:1", false, "", 0},
      {"COM2:1:2", false, "", 0},     {" COM2:1", false, "", 0},
      {"TTY2:1", false, "", 0},       {"COM2:-1", false, "", 0},
  };
  for (const auto& c : cases) {
    auto parsed = parseKzbArgs(c.arg);
    // This must be fatal: after a mismatch, the code below could dereference an empty optional.
    ASSERT_EQ(parsed.has_value(), c.ok) << c.arg;
    if (!parsed) continue;
    EXPECT_EQ(parsed->com, c.com) << c.arg;
    EXPECT_EQ(parsed->addr, c.addr) << c.arg;
  }
}

TEST(KzbSimulatorArgs, BadValuePrintsTheMessageAndTheUsageAndGives1) {
  int usage = 0, status = 0;
  std::string out =
      test::captureOutput(1, [&] { status = RunKzbSimulator("COM2:x", [&] { ++usage; }); });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(usage, 1);
  // The usage callback only counts its calls, so the captured standard output holds nothing but
  // the error message.
  EXPECT_EQ(out, "无效参数:start-kzb=COM2:x\n");
}

TOVRIK_SUITE_LABELS(KzbSimulatorServing, threads);

// The simulator serving on a thread, with its log lines collected from the debug log.
class KzbSimulatorServing : public ::testing::Test {
 protected:
  // The simulator must exist before the thread starts, because the thread reaches it through the
  // fixture's pointer.
  void start(uint8_t addr) {
    sim = std::make_unique<KzbSimulator>("COM2", addr);
    thread = std::thread([this] { sim->Serve(); });
  }
  // Stop has to come before join, since the thread stays in Serve until then. Both checks allow
  // for a test that ended before calling start.
  void TearDown() override {
    if (sim) sim->Stop();
    if (thread.joinable()) thread.join();
  }
  // Searches everything logged since the fixture was built, so the text must be one that no
  // earlier step has logged; otherwise the wait ends at once.
  bool waitLog(const std::string& text, std::chrono::milliseconds deadline = 10s) {
    return test::waitFor([&] { return log().find(text) != std::string::npos; }, deadline);
  }
  std::string log() { return debug.text(); }

  // Members are destroyed in reverse order, so the log capture and the port directory outlive the
  // simulator and its thread.
  test::ScopedDebugLog debug{test::ScopedDebugLog::kCapture};
  test::SerialDir dir;
  std::unique_ptr<KzbSimulator> sim;
  std::thread thread;
};

TEST_F(KzbSimulatorServing, AnswersFramesOnTheLineAndLogsEachWay) {
  auto& pty = dir.add("COM2");
  start(1);
  pty.write(req(1, 0x37, 0xA0));
  EXPECT_EQ(pty.read(3), kAck1);
  pty.write(req(1, 0x43));
  EXPECT_EQ(pty.read(23), statusRead(1, 0x43, 0xA0, Bytes(6, 0)));

  // Having read the reply does not prove that the serving thread has logged it yet, so wait for
  // the last line before taking the copy.
  ASSERT_TRUE(waitLog("->23:"));
  const std::string text = log();
  EXPECT_NE(text.find("启停:00000000 -> 10100000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("<-6/6:0137a0000000\n->3:014f4b\n"), std::string::npos) << text;
  EXPECT_NE(text.find("->23:" + hexText(statusRead(1, 0x43, 0xA0, Bytes(6, 0))) + "\n"),
            std::string::npos)
      << text;
}

TEST_F(KzbSimulatorServing, FrequencyChangesAreLoggedWithOldAndNewValue) {
  auto& pty = dir.add("COM2");
  start(1);
  pty.write(req(1, 0x61, 0x48, 0xE0));
  EXPECT_EQ(pty.read(3), kAck1);
  pty.write(req(1, 0x31, 0x31, 20));
  EXPECT_EQ(pty.read(3), kAck1);
  // Changes are logged in the order they are made, so once the second one shows, the first is
  // there too.
  ASSERT_TRUE(waitLog("频率变更:sdpl:31"));
  EXPECT_NE(log().find("频率变更:sxxpl:48  244 -> 224\n"), std::string::npos) << log();
  EXPECT_NE(log().find("频率变更:sdpl:31  0 -> 20\n"), std::string::npos) << log();
}

TEST_F(KzbSimulatorServing, ShortAndUnknownFramesGetNoReply) {
  auto& pty = dir.add("COM2");
  start(2);
  pty.write(Bytes{1, 0x20});
  // Waiting for each log line before the next write keeps two frames from running together on the
  // line.
  ASSERT_TRUE(waitLog("<-2/2:0120\n"));
  pty.write(Bytes{1, 0x80, 0x01, 0x80});  // a probe for another board
  ASSERT_TRUE(waitLog("<-4/4:01800180\n"));
  pty.write(Bytes{2, 0x43, 0x00});  // cut short: half a frame, then silence
  // The log gives bytes received over bytes expected, then the frame filled with zeros to the
  // expected length: three of six bytes show as 024300000000.
  ASSERT_TRUE(waitLog("<-3/6:024300000000\n"));
  pty.write(Bytes{2});  // a lone byte
  ASSERT_TRUE(waitLog("<-1/2:0200\n"));
  EXPECT_TRUE(pty.readFor(300ms).empty()) << "nothing was answered";
  // The next whole frame is served normally.
  pty.write(Bytes{2, 0x80, 0x02, 0x80});
  EXPECT_EQ(pty.read(3), (Bytes{2, 'O', 'K'}));
}

TEST_F(KzbSimulatorServing, KeepsTryingUntilThePortCanBeOpened) {
  start(1);
  std::this_thread::sleep_for(300ms);  // the first attempts find no port
  auto& pty = dir.add("COM2");
  pty.write(Bytes{1, 0x80, 0x01, 0x80});
  // The long deadline leaves room for the next attempt to open the port.
  EXPECT_EQ(pty.read(3, 10s), kAck1);
}

}  // namespace
}  // namespace tovrik
