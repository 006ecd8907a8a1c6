// The controller as a process whose data and log directories sit on a disk that is full
// when it starts: set-frequency commands meanwhile find no room in the journal, the
// transmission log and the error log; the console carries the error-log records that were
// lost; once space returns every file holds whole lines only and the journal the commands
// made since.
#include <gtest/gtest.h>

#include <regex>

#include "platform/timefmt.h"
#include "support/checks.h"
#include "support/full_disk.h"
#include "support/played_board.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/raw_http.h"
#include "support/tempdir.h"

namespace tovrik::test {
namespace {

using namespace std::chrono_literals;

// Whole lines `line` + "\n" (the last one padded) bringing a file to 10 bytes short of a
// 4 KiB block, so that no record of the controller fits in the room the file has left.
std::string almostABlock(const std::string& line) {
  std::string text;
  while (text.size() + 2 * (line.size() + 1) < 4086) text += line + "\n";
  text += line + std::string(4086 - text.size() - line.size() - 1, ' ') + "\n";
  return text;
}

const std::regex kJournalLine(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,l1,1,sdpl,(\d+))");
const std::regex kStamp(R"(\d\d:\d\d:\d\d\.\d{3})");
const std::regex kErrorRecord(R"re(time="[^"]+" level=info msg=.* func=.+ file="?[^ "]+:\d+"?)re");

class FullDiskBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!disk.real()) GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
    dir.write("formular.ini", "[kzb:1]\nres40 = 1-,l1_x40:1u\nbpqFc = 1:40-30--\n");
    dir.write("tovrik.ini", "start-485 = COM1:1\n[common]\ndirData = " + disk.path() +
                                "/data/\ndirLogs = " + disk.path() + "/logs/\n[redis]\naddr = " +
                                "127.0.0.1:" + std::to_string(freePort()) + "\n");
    journalSeed = almostABlock("2019-11-07 09:30:05,l2,1,sdpl,1");
    txSeed = almostABlock("09:30:05.000 seed");
    errSeed = almostABlock(
        R"(time="2019-11-07T09:30:05+08:00" level=info msg=seed func=seed file=seed.cpp:1)");
    disk.write("data/pl.csv", journalSeed);
    disk.write("logs/tx.log", txSeed);
    // The error log is named after the start date, in the log directory as configured.
    const std::string errName = "tovrik.log." + ymdText(WallClock::now());
    disk.write("logs/" + errName, errSeed);
    errorLog = disk.path() + "/logs//" + errName;
  }
  std::unique_ptr<BackgroundProcess> startController() {
    return std::make_unique<BackgroundProcess>(TOVRIK_BINARY,
                                               std::vector<std::string>{httpdFlag(port)},
                                               controllerOptions(dir.path(), serial.path()));
  }
  // One set-frequency command over HTTP; true when the handler answered.
  bool command(int pl) {
    return rawGet(port, "/gl/bpq?gl=l1&sb=1&dz=chg&sdpln=" + std::to_string(pl)).status == 200;
  }

  FullDisk disk{1 << 20};
  TempDir dir;
  SerialDir serial;
  int port = freePort();
  std::string journalSeed, txSeed, errSeed, errorLog;
};

TEST_F(FullDiskBinary, NoTornLinesAndNothingLostSilently) {
  PlayedBoard board(serial.add("COM1"));
  disk.fill();
  auto ctl = startController();
  ASSERT_TRUE(waitFor([&] { return command(1001); }, 30s)) << ctl->out();
  for (int pl = 1002; pl <= 1005; ++pl) ASSERT_TRUE(command(pl));
  // The error log is full too: the console carries its records, one per lost journal record,
  // and the transmission log's report of its outage.
  const std::string journalLost = "msg=\"写文件失败： " + disk.path() + "/data/pl.csv";
  EXPECT_TRUE(waitFor([&] { return countOf(ctl->out(), journalLost) == 5; })) << ctl->out();
  EXPECT_TRUE(waitFor([&] {
    return ctl->out().find("msg=\"写文件失败： " + disk.path() + "/logs/tx.log") !=
           std::string::npos;
  })) << ctl->out();

  disk.release();
  for (int pl = 1006; pl <= 1008; ++pl) ASSERT_TRUE(command(pl));
  EXPECT_TRUE(waitFor([&] {
    return readFile(errorLog).find("写文件恢复： " + disk.path() + "/logs/tx.log") !=
           std::string::npos;
  })) << readFile(errorLog);
  ctl->stop();

  // The journal: its earlier lines, then exactly the commands made with space.
  const std::string journal = readFile(disk.file("data/pl.csv"));
  ASSERT_EQ(journal.substr(0, journalSeed.size()), journalSeed);
  std::vector<int> journalled;
  for (const std::string& line : linesOf(journal.substr(journalSeed.size()))) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kJournalLine)) << "torn journal line: " << line;
    journalled.push_back(std::stoi(m[1]));
  }
  EXPECT_EQ(journalled, (std::vector<int>{1006, 1007, 1008}));

  // The transmission log: every line one stamp and its text, no stamp glued inside a line.
  const std::string tx = readFile(disk.file("logs/tx.log"));
  ASSERT_EQ(tx.substr(0, txSeed.size()), txSeed);
  ASSERT_EQ(tx.back(), '\n');
  for (const std::string& line : linesOf(tx.substr(txSeed.size()))) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, kStamp) && m.position(0) == 0) << line;
    EXPECT_FALSE(std::regex_search(line.substr(12), kStamp)) << "glued lines: " << line;
  }

  // The error log and the console's lost records: whole records only.
  const std::string err = readFile(errorLog);
  ASSERT_EQ(err.substr(0, errSeed.size()), errSeed);
  for (const std::string& line : linesOf(err.substr(errSeed.size())))
    EXPECT_TRUE(std::regex_match(line, kErrorRecord)) << "torn record: " << line;
  for (const std::string& line : linesOf(ctl->out())) {
    if (line.rfind("time=", 0) == 0) {
      EXPECT_TRUE(std::regex_match(line, kErrorRecord)) << "torn record: " << line;
    }
  }
  EXPECT_NE(
      ctl->err().find("Failed to write to log, write " + errorLog + ": no space left on device\n"),
      std::string::npos)
      << ctl->err();
}

}  // namespace
}  // namespace tovrik::test
