// The controller as a process whose data and log directories sit on a disk that is full
// when it starts: set-frequency commands meanwhile find no room in the journal, the
// transmission log and the error log; the console carries the error-log records that were
// lost; each file's outage is reported once at each end; once space returns every file holds
// whole lines only and the journal the commands made since.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "platform/timefmt.h"
#include "support/checks.h"
#include "support/full_disk.h"
#include "support/plant_rig.h"
#include "support/played_board.h"
#include "support/ports.h"
#include "support/raw_http.h"
#include "support/suite_labels.h"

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

TOVRIK_SUITE_LABELS(FullDiskBinary, threads);

class FullDiskBinary : public ::testing::Test, protected PlantRig {
 protected:
  void SetUp() override {
    if (!disk.real()) GTEST_SKIP() << "no tmpfs can be mounted here (needs root)";
    configure("start-485 = COM1:1\n[common]\ndirData = " + disk.path() +
                  "/data/\ndirLogs = " + disk.path() +
                  "/logs/\n[redis]\naddr = " + "127.0.0.1:" + std::to_string(freePort()) + "\n",
              "[kzb:1]\nres40 = 1-,l1_x40:1u\nbpqFc = 1:40-30--\n");
    journalSeed = almostABlock("2019-11-07 09:30:05,l2,1,sdpl,1");
    txSeed = almostABlock("09:30:05.000 seed");
    errSeed = almostABlock(
        R"(time="2019-11-07T09:30:05+08:00" level=info msg=seed func=seed file=seed.cpp:1)");
    disk.write("data/pl.csv", journalSeed);
    disk.write("logs/tx.log", txSeed);
    // The error log is named after the start date, in the log directory as configured.
    const std::string errName = "tovrik.log." + ymdText(WallClock::now());
    disk.write("logs/" + errName, errSeed);
    errorLogPath = disk.path() + "/logs//" + errName;
  }
  // One set-frequency command over HTTP; true when the handler answered.
  bool command(int pl) {
    return rawGet(port, "/gl/bpq?gl=l1&sb=1&dz=chg&sdpln=" + std::to_string(pl)).status == 200;
  }

  // Larger than the free space that ends an outage, so that releasing it ends them.
  FullDisk disk{4 << 20};
  std::string journalSeed, txSeed, errSeed, errorLogPath;
};

// Messages of the outage reports about `path` in `text` (the error log, or the console that
// carries the records the error log lost).
size_t failureReports(const std::string& text, const std::string& path) {
  return countOf(text, "msg=\"写文件失败： " + path + " ") +
         countOf(text, "msg=\"打开文件失败： " + path + " ");
}
// The count of the one recovery report about `path`, or -1 when there is none.
long recoveredLost(const std::string& text, const std::string& path) {
  const std::string head = "msg=\"写文件恢复： " + path + " 丢失行数: ";
  const size_t at = text.find(head);
  return at == std::string::npos ? -1 : std::stol(text.substr(at + head.size()));
}

// One outage, with a little space given back in its middle (as the cut-back records of other
// writers give it on a full disk): every file is reported once when its outage begins and once
// when it ends, with the count of records it lost; the console hears once that the error log
// is full; a command whose journal record is lost and whose board does not answer names both
// failures; every file holds whole lines only.
TEST_F(FullDiskBinary, EachFileReportsTheOutageOnceAtEachEndWithTheCountLost) {
  PlayedBoard board(serial.add("COM1"));
  disk.fill();
  auto ctl = startController();
  std::vector<int> commanded;
  auto commandOk = [&](int pl) {
    const bool ok = command(pl);
    if (ok) commanded.push_back(pl);
    return ok;
  };

  ASSERT_TRUE(waitFor([&] { return commandOk(1001); }, 30s)) << ctl->out();
  for (int pl = 1002; pl <= 1003; ++pl) ASSERT_TRUE(commandOk(pl)) << ctl->out();

  // The board silent as well: the reply names the command's failure and the journal's.
  board.silent = true;
  RawReply both = rawGet(port, "/gl/bpq?gl=l1&sb=1&dz=chg&sdpln=1004");
  board.silent = false;
  EXPECT_EQ(both.status, 200);
  EXPECT_EQ(both.body, "sdpl 1004\nTxSize:响应字节数不足\n控制记录未写入控制日志，重启后不会恢复");
  commanded.push_back(1004);

  // A little space: records fit again for a while, but the outages are not over.
  disk.spare();
  for (int pl = 1005; pl <= 1006; ++pl) ASSERT_TRUE(commandOk(pl));
  const std::string journalPath = disk.file("data/pl.csv");
  EXPECT_TRUE(waitFor([&] { return readFile(journalPath).size() > journalSeed.size(); }));
  disk.fill();
  for (int pl = 1007; pl <= 1008; ++pl) ASSERT_TRUE(commandOk(pl));

  disk.release();
  for (int pl = 1009; pl <= 1010; ++pl) ASSERT_TRUE(commandOk(pl));
  const std::string txPath = disk.path() + "/logs/tx.log";
  EXPECT_TRUE(waitFor([&] {
    const std::string err = readFile(errorLogPath);
    return recoveredLost(err, txPath) >= 0 && recoveredLost(err, journalPath) >= 0 &&
           recoveredLost(err, errorLogPath) >= 0;
  })) << readFile(errorLogPath);
  ctl->stop();

  // The journal: its earlier lines, then the commands that found room, in order; the
  // records lost are those of the other commands.
  const std::string journal = readFile(journalPath);
  ASSERT_EQ(journal.substr(0, journalSeed.size()), journalSeed);
  std::vector<int> journalled;
  for (const std::string& line : linesOf(journal.substr(journalSeed.size()))) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kJournalLine)) << "torn journal line: " << line;
    journalled.push_back(std::stoi(m[1]));
  }
  ASSERT_GE(journalled.size(), 4u) << journal;
  EXPECT_EQ(std::vector<int>(journalled.end() - 2, journalled.end()),
            (std::vector<int>{1009, 1010}));
  EXPECT_EQ(journalled[0], 1005) << "nothing before the space given back";
  EXPECT_TRUE(
      std::includes(commanded.begin(), commanded.end(), journalled.begin(), journalled.end()));

  // The reports: the error log's file, and the console for the records it lost.
  const std::string err = readFile(errorLogPath);
  const std::string out = ctl->out();
  const std::string reports = out + err;
  EXPECT_EQ(failureReports(reports, journalPath), 1u) << reports;
  EXPECT_EQ(countOf(reports, "写文件恢复： " + journalPath + " "), 1u) << reports;
  EXPECT_EQ(recoveredLost(err, journalPath), long(commanded.size() - journalled.size())) << err;
  EXPECT_EQ(failureReports(reports, txPath), 1u) << reports;
  EXPECT_EQ(countOf(reports, "写文件恢复： " + txPath + " "), 1u) << reports;
  EXPECT_GE(recoveredLost(err, txPath), 1) << err;
  // The error log's own outage: once on the console, and the count of its records that only
  // the console has in its recovery record.
  EXPECT_EQ(countOf(ctl->err(), "Failed to write to log"), 1u) << ctl->err();
  EXPECT_EQ(countOf(ctl->err(), "Failed to write to log, write " + errorLogPath +
                                    ": no space left on device\n"),
            1u)
      << ctl->err();
  size_t consoleRecords = 0;
  for (const std::string& line : linesOf(out)) consoleRecords += line.rfind("time=", 0) == 0;
  EXPECT_GE(consoleRecords, 1u);
  EXPECT_EQ(recoveredLost(err, errorLogPath), long(consoleRecords)) << err << out;
  EXPECT_EQ(countOf(reports, "写文件恢复： " + errorLogPath + " "), 1u) << reports;
  // Any other file (the energy records) begins at most one outage and ends at most one.
  for (const std::string& line : linesOf(reports)) {
    static const std::regex kReport(R"re(msg="(写文件失败|打开文件失败|写文件恢复)： (\S+) )re");
    std::smatch m;
    if (!std::regex_search(line, m, kReport)) continue;
    const bool began = m[1] != "写文件恢复";
    EXPECT_EQ(
        began ? failureReports(reports, m[2]) : countOf(reports, "写文件恢复： " + m[2].str()), 1u)
        << line;
  }

  // The transmission log: every line one stamp and its text, no stamp glued inside a line.
  const std::string tx = readFile(txPath);
  ASSERT_EQ(tx.substr(0, txSeed.size()), txSeed);
  ASSERT_EQ(tx.back(), '\n');
  for (const std::string& line : linesOf(tx.substr(txSeed.size()))) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, kStamp) && m.position(0) == 0) << line;
    EXPECT_FALSE(std::regex_search(line.substr(12), kStamp)) << "glued lines: " << line;
  }

  // The error log and the console's lost records: whole records only.
  ASSERT_EQ(err.substr(0, errSeed.size()), errSeed);
  for (const std::string& line : linesOf(err.substr(errSeed.size())))
    EXPECT_TRUE(std::regex_match(line, kErrorRecord)) << "torn record: " << line;
  for (const std::string& line : linesOf(out)) {
    if (line.rfind("time=", 0) == 0) {
      EXPECT_TRUE(std::regex_match(line, kErrorRecord)) << "torn record: " << line;
    }
  }
}

}  // namespace
}  // namespace tovrik::test
