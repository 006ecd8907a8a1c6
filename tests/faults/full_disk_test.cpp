// A full disk under every file the controller appends to: the control journal, the
// transmission log, the error log and the minute dump each keep whole lines only while no
// space is left, report each outage once at its beginning and once at its end with the count
// of records lost, and carry on when space returns.
#include "support/full_disk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <thread>

#include "plant/bpqkz_log.h"
#include "plant/rtd.h"
#include "platform/kvlog.h"
#include "platform/logs.h"
#include "services/updata.h"
#include "support/checks.h"
#include "support/error_log_capture.h"
#include "support/fd_capture.h"
#include "support/suite_labels.h"
#include "support/tempdir.h"

namespace tovrik::test {
namespace {

using namespace std::chrono_literals;

// Whole lines that bring a file to 10 bytes short of a 4 KiB block, so that on a real full
// disk the next record crosses into a block that is not there and is cut short.
std::string earlierLines() {
  std::string text;
  while (text.size() + 100 < 4086) text += std::string(99, '#') + "\n";
  text += std::string(4086 - text.size() - 1, '#') + "\n";
  return text;
}

const WallTime kNoon = WallClock::from_time_t(1573099200);  // 2019-11-07 12:00:00 +08:00

// Appends record `i` to the file it was opened on; true when the writer reported a failure.
using Appender = std::function<bool(int i)>;

// One kind of file the controller appends to, and what its record `i` looks like.
struct AppendingFile {
  const char* name;
  std::function<Appender(const std::string& path)> open;
  size_t stampLength;  // the line begins with a time stamp of this many characters
  std::function<std::string(int i)> text;  // the rest of the line
  bool returnsFailures;  // the writer returns each failed append (the log does not)
};

void PrintTo(const AppendingFile& f, std::ostream* os) {
  *os << f.name;
}

std::vector<AppendingFile> appendingFiles() {
  return {
      {"journal",
       [](const std::string& path) -> Appender {
         return [path](int i) {
           return bool(save_bpqkz_log(path, kNoon, "l1", "1", {"sdpl", std::to_string(4000 + i)}));
         };
       },
       0, [](int i) { return "2019-11-07 12:00:00,l1,1,sdpl," + std::to_string(4000 + i); }, true},
      {"transmission_log",
       [](const std::string& path) -> Appender {
         auto log = std::make_shared<MyFileLog>(path);
         return [log](int i) {
           log->Println("sdpl", "l1_1_sdpl", i);
           return false;
         };
       },
       std::string("12:00:00.000 ").size(),
       [](int i) { return "sdpl l1_1_sdpl " + std::to_string(i); }, false},
  };
}

// Appends numbered records to one file through an outage, keeping note of which of them
// reached it (the file grew) and which were lost.
class OutageRun {
 public:
  OutageRun(std::string path, Appender append, bool returnsFailures)
      : path_(std::move(path)), append_(std::move(append)), returnsFailures_(returnsFailures) {}

  // Appends until `count` more records are lost (at most `limit` appends): a disk that is
  // full but for the rest of the file's last block takes records until that is used up.
  void loseRecords(int count, int limit = 500) {
    for (int lost = 0, tries = 0; lost < count && tries < limit; ++tries) lost += !appendOne();
  }
  // Appends one record; true when it reached the file whole.
  bool appendOne() {
    const size_t before = readFile(path_).size();
    const int i = next_++;
    const bool reported = append_(i);
    const std::string after = readFile(path_);
    const bool kept = after.size() > before;
    if (kept) {
      kept_.push_back(i);
    } else {
      ++lost_;
      EXPECT_EQ(after.size(), before) << "record " << i << " left a part behind";
    }
    if (returnsFailures_) {
      EXPECT_EQ(reported, !kept) << "record " << i;
    }
    return kept;
  }
  const std::vector<int>& kept() const { return kept_; }
  int lost() const { return lost_; }

 private:
  std::string path_;
  Appender append_;
  bool returnsFailures_;
  int next_ = 0, lost_ = 0;
  std::vector<int> kept_;
};

class FullDiskFiles : public ::testing::TestWithParam<AppendingFile> {
 protected:
  ScopedTz tz_{"CST-8"};
  FullDisk disk_;
  ErrorLogCapture errLog_;
};

// An outage in which the disk gives a little space back and takes it again, as a full disk
// does when other writers' refused records are cut back: the file holds its earlier lines
// and every record it took, each whole, and the error log has one record for each end of the
// outage, the second with the count of records lost.
TEST_P(FullDiskFiles, OneOutageIsReportedOnceAtEachEndWithTheCountLost) {
  const AppendingFile& f = GetParam();
  const std::string path = disk_.write("data.txt", earlierLines());
  const std::string earlier = readFile(path);
  OutageRun run(path, f.open(path), f.returnsFailures);

  disk_.fill();
  run.loseRecords(3);
  ASSERT_EQ(run.lost(), 3);
  ASSERT_TRUE(run.kept().empty()) << "the file had no room for a record";
  disk_.spare();
  EXPECT_TRUE(run.appendOne()) << "a record fits in the space given back";
  disk_.fill();
  run.loseRecords(2);
  ASSERT_EQ(run.lost(), 5);
  disk_.release();
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(run.appendOne());

  const std::string text = readFile(path);
  ASSERT_EQ(text.substr(0, earlier.size()), earlier);
  EXPECT_EQ(text.back(), '\n');
  const std::vector<std::string> lines = linesOf(text.substr(earlier.size()));
  ASSERT_EQ(lines.size(), run.kept().size()) << text.substr(earlier.size());
  for (size_t k = 0; k < lines.size(); ++k) {
    ASSERT_GE(lines[k].size(), f.stampLength) << lines[k];
    EXPECT_EQ(lines[k].substr(f.stampLength), f.text(run.kept()[k]));
  }

  const std::string log = errLog_.text();
  const std::string failed =
      "msg=\"写文件失败： " + path + " write " + path + ": no space left on device";
  const std::string recovered = "msg=\"写文件恢复： " + path + " 丢失行数: 5\"";
  EXPECT_EQ(countOf(log, "写文件失败："), 1u) << log;
  EXPECT_EQ(countOf(log, failed), 1u) << log;
  EXPECT_EQ(countOf(log, "写文件恢复："), 1u) << log;
  EXPECT_EQ(countOf(log, recovered), 1u) << log;
  EXPECT_LT(log.find(failed), log.find(recovered)) << log;

  // A second outage is a new one, counted from nothing.
  errLog_.clear();
  disk_.fill();
  run.loseRecords(1);
  disk_.release();
  EXPECT_TRUE(run.appendOne());
  EXPECT_EQ(countOf(errLog_.text(), failed), 1u) << errLog_.text();
  EXPECT_EQ(countOf(errLog_.text(), "msg=\"写文件恢复： " + path + " 丢失行数: 1\""), 1u)
      << errLog_.text();
}

INSTANTIATE_TEST_SUITE_P(Files, FullDiskFiles, ::testing::ValuesIn(appendingFiles()),
                         [](const auto& info) { return std::string(info.param.name); });

// The error log cannot report its own outage to itself: the console says it once, each lost
// record, long ones included, goes whole to the console, the file keeps whole records only,
// and its first record once space is back is its own recovery record with the count lost.
TEST(FullDiskErrorLog, TheConsoleHearsOfTheOutageOnceAndTheFileOfItsEnd) {
  ScopedTz tz("CST-8");
  FullDisk disk;
  const std::string path = disk.file("tovrik.log.20191107");
  const std::string earlier = earlierLines();
  std::FILE* out = std::fopen(path.c_str(), "a+");
  ASSERT_NE(out, nullptr);
  std::fputs(earlier.c_str(), out);
  std::fflush(out);
  KvLogger log([] { return kNoon; });
  log.setOutput(out, path);
  const std::string longText(6000, 'x');  // longer than any stream buffer
  const std::string head = "time=\"2019-11-07T12:00:00+08:00\" level=info msg=";

  std::string console, errors, expectedConsole, expectedFile = earlier;
  int lost = 0;
  // Writes record `text` and notes where it went: the file, or (lost) the console.
  auto record = [&](const std::string& text) {
    const size_t before = readFile(path).size();
    log.info(text, std::source_location::current());
    const std::string rec = head + kvValue(text) + "\n";
    if (readFile(path).size() > before) {
      expectedFile += rec;
    } else {
      ++lost;
      expectedConsole += rec;
    }
  };
  errors = captureOutput(STDERR_FILENO, [&] {
    console = captureOutput(STDOUT_FILENO, [&] {
      disk.fill();
      record("lost " + longText);
      record("写文件失败： data/pl.csv");
      disk.spare();
      record("kept while the disk is all but full");
      disk.fill();
      for (int i = 0; i < 500 && lost < 4; ++i) record("record " + std::to_string(i));
    });
  });
  disk.release();
  log.info("after", std::source_location::current());
  std::fclose(out);

  ASSERT_EQ(lost, 4);
  EXPECT_EQ(console, expectedConsole);
  EXPECT_NE(expectedFile.find("kept while the disk is all but full"), std::string::npos);
  EXPECT_EQ(readFile(path),
            expectedFile + head + "\"写文件恢复： " + path + " 丢失行数: 4\"\n" + head + "after\n");
  EXPECT_EQ(errors, "Failed to write to log, write " + path + ": no space left on device\n");
}

TOVRIK_SUITE_LABELS(FullDiskMinuteDump, threads);

// The minute dump is the longest line the controller writes: every tick that found no room
// leaves nothing, every line in the file is a whole dump of the store, and the outage is
// reported once at each end, however many ticks it lasted.
TEST(FullDiskMinuteDump, EveryLineIsAWholeDump) {
  ScopedTz tz("CST-8");
  FullDisk disk;
  ErrorLogCapture errLog;
  Rtd store;
  for (int i = 0; i < 200; ++i) store.Set("l1_key_" + std::to_string(i), i * 1000);
  const std::string dump = store.StringJson();
  const std::string path = disk.file("gl12-ls.dat");

  std::stop_source stop;
  std::thread saver([&] { AutoSaveDat(path, store, 20ms, stop.get_token()); });
  auto lines = [&] { return fileExists(path) ? linesOf(readFile(path)).size() : 0u; };
  EXPECT_TRUE(waitFor([&] { return lines() >= 2; }));
  disk.fill();
  EXPECT_TRUE(waitFor([&] { return countOf(errLog.text(), "写文件失败：") >= 1; }))
      << errLog.text();
  disk.release();
  const size_t linesAfterRelease = lines();
  EXPECT_TRUE(waitFor([&] { return lines() >= linesAfterRelease + 2; }));
  stop.request_stop();
  saver.join();

  const std::string log = errLog.text();
  EXPECT_EQ(countOf(log, "msg=\"写文件失败： " + path + " write " + path), 1u) << log;
  EXPECT_EQ(countOf(log, "写文件失败："), 1u) << log;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex("写文件恢复： (\\S+) 丢失行数: (\\d+)\"")))
      << log;
  EXPECT_EQ(m[1].str(), path);
  EXPECT_GE(std::stoi(m[2].str()), 1);
  EXPECT_EQ(countOf(log, "写文件恢复："), 1u) << log;

  const std::string text = readFile(path);
  ASSERT_EQ(text.back(), '\n');
  for (const std::string& line : linesOf(text)) {
    size_t space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    EXPECT_EQ(space, std::string("2019-11-07T12:00:00+08:00").size()) << line;
    EXPECT_EQ(line.substr(space + 1), dump) << "torn dump line";
  }
}

}  // namespace
}  // namespace tovrik::test
