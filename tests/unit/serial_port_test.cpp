// The serial port against a pty: line settings, exclusive use, refused opens, and reads
// bounded by a total deadline.
#include "platform/serial_port.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <thread>

#include "support/pty.h"
#include "support/suite_labels.h"

namespace tovrik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Bytes;

// Drives SerialPort against pseudo-terminals that stand in a test directory under port names such
// as COM1. The fixture's directory supplies the path, cfg() builds the settings, and a test that
// needs traffic works the far end through the pty object while the port under test reads or
// writes. Reads and writes return a byte count paired with an Error, which tests true on failure,
// so a time-out shows as a short count with no error and a hang-up as an error.
TOVRIK_SUITE_LABELS(SerialPortTest, threads);

class SerialPortTest : public ::testing::Test {
 protected:
  test::SerialDir dir;
  // The 40 ms default keeps short the tests that don't depend on timing; those that do pass their
  // own time-out.
  SerialConfig cfg(const std::string& name, std::chrono::milliseconds timeout = 40ms) {
    return SerialConfig{name, 9600, timeout};
  }
};

TEST_F(SerialPortTest, PathFollowsTheSerialDirectory) {
  EXPECT_EQ(serialPortPath("COM3"), dir.path() + "/COM3");
  // The same call must now give the /dev path, so the variable has to be looked up at each call
  // and not kept from the first.
  unsetenv("TOVRIK_SERIAL_DIR");
  EXPECT_EQ(serialPortPath("COM3"), "/dev/COM3");
}

TEST_F(SerialPortTest, OpensRawEightBitNoFlowControlAndBytesPassUntranslated) {
  auto& pty = dir.add("COM1");
  SerialPort sp;
  ASSERT_FALSE(sp.open(cfg("COM1")));
  ASSERT_TRUE(sp.isOpen());

  termios tio{};
  // Line settings belong to the terminal, not to one descriptor, so the test's own slave
  // descriptor shows what open() set.
  ASSERT_EQ(tcgetattr(pty.slaveFd(), &tio), 0);
  EXPECT_EQ(cfgetospeed(&tio), B9600);
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  // With these left on, ICRNL would turn the 0x0D below into 0x0A, IXON would swallow 0x11 and
  // 0x13, and ISTRIP would cut 0xFF to 0x7F.
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | INLCR | ISTRIP), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);

  // Control characters, XON/XOFF and high bytes, both ways.
  const Bytes awkward{0x0D, 0x0A, 0x11, 0x13, 0x03, 0x04, 0x7F, 0xFF, 0x00};
  auto [w, werr] = sp.write(awkward.data(), awkward.size());
  ASSERT_FALSE(werr);
  EXPECT_EQ(w, awkward.size());
  EXPECT_EQ(pty.read(awkward.size()), awkward);

  pty.write(awkward);
  Bytes in(awkward.size());
  auto [n, rerr] = sp.read(in.data(), in.size(), 2000ms);
  ASSERT_FALSE(rerr) << rerr.text();
  EXPECT_EQ(n, awkward.size());
  EXPECT_EQ(in, awkward);
}

TEST_F(SerialPortTest, SecondOpenOfAHeldPortIsRefusedAndSucceedsAfterClose) {
  dir.add("COM2");
  SerialPort first, second;
  ASSERT_FALSE(first.open(cfg("COM2")));
  Error err = second.open(cfg("COM2"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("COM2"), std::string::npos) << err.text();
  EXPECT_FALSE(second.isOpen());

  EXPECT_FALSE(first.close());
  EXPECT_FALSE(second.open(cfg("COM2"))) << "the port is free again after close";
}

TEST_F(SerialPortTest, MissingPathNonTerminalAndNoNameFailWithText) {
  dir.addFile("COM5");
  struct Case {
    // COM4 does not exist, COM5 is a plain file and so no terminal, and the empty name must get a
    // message of its own.
    std::string name, mention;
  } cases[] = {{"COM4", "COM4"}, {"COM5", "not a"}, {"", "no serial port"}};
  for (const auto& c : cases) {
    SerialPort sp;
    Error err = sp.open(cfg(c.name));
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.text().find(c.mention), std::string::npos) << err.text();
    EXPECT_FALSE(sp.isOpen());
  }
}

TEST_F(SerialPortTest, ReadReturnsWhatCameWhenTheTotalTimeOutPasses) {
  auto& pty = dir.add("COM1");
  SerialPort sp;
  ASSERT_FALSE(sp.open(cfg("COM1", 100ms)));
  uint8_t buf[8];

  auto t0 = Clock::now();
  auto [none, e0] = sp.read(buf, sizeof buf);
  EXPECT_FALSE(e0);
  EXPECT_EQ(none, 0u);
  EXPECT_GE(Clock::now() - t0, 100ms);

  // Bytes that keep trickling in do not extend the read: the time-out is total.
  std::thread trickle([&] {
    // Writes start about 40 ms apart, so a 100 ms read gets roughly three. A time-out restarted by
    // each byte would never pass in a 40 ms gap and would collect all six; the buffer of eight
    // cannot fill and end the read early.
    for (int i = 0; i < 6; ++i) {
      pty.write(Bytes{static_cast<uint8_t>(i)});
      std::this_thread::sleep_for(40ms);
    }
  });
  t0 = Clock::now();
  auto [some, e1] = sp.read(buf, sizeof buf);
  auto took = Clock::now() - t0;
  trickle.join();
  EXPECT_FALSE(e1);
  EXPECT_GE(some, 1u);
  EXPECT_LT(some, 6u);
  EXPECT_GE(took, 100ms);
}

TEST_F(SerialPortTest, FullBufferReturnsWithoutWaitingForTheTimeOut) {
  auto& pty = dir.add("COM1");
  SerialPort sp;
  ASSERT_FALSE(sp.open(cfg("COM1", 10s)));
  pty.write(Bytes{1, 2, 3, 4});
  uint8_t buf[4];
  auto t0 = Clock::now();
  auto [n, err] = sp.read(buf, sizeof buf);
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 4u);
  EXPECT_LT(Clock::now() - t0, 5s);  // far below the 10 s time-out
}

TEST_F(SerialPortTest, HangUpIsAnErrorForReadAndWrite) {
  auto& pty = dir.add("COM1");
  SerialPort sp;
  ASSERT_FALSE(sp.open(cfg("COM1", 2000ms)));
  pty.hangUp();
  uint8_t buf[4];
  // The error is what tells a hang-up from a quiet line, which also gives zero bytes.
  auto [n, rerr] = sp.read(buf, sizeof buf);
  EXPECT_TRUE(rerr);
  EXPECT_EQ(n, 0u);
  auto [w, werr] = sp.write(buf, sizeof buf);
  EXPECT_TRUE(werr);
}

TEST_F(SerialPortTest, ClosedPortReportsErrorsInsteadOfCrashing) {
  SerialPort sp;
  uint8_t buf[2] = {0, 0};
  EXPECT_TRUE(sp.read(buf, 2).second);
  EXPECT_TRUE(sp.write(buf, 2).second);
  // Closing a port that was never opened counts as success.
  EXPECT_FALSE(sp.close());
}

}  // namespace
}  // namespace tovrik
