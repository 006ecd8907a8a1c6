// A full disk under every file the controller appends to: the control journal, the
// transmission log, the error log and the minute dump each keep whole lines only while no
// space is left, report what they lost, and carry on when space returns.
#include "support/full_disk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "bpqkz_log.h"
#include "logs.h"
#include "platform/kvlog.h"
#include "rtd.h"
#include "support/checks.h"
#include "support/error_log_capture.h"
#include "support/fd_capture.h"
#include "support/tempdir.h"
#include "updata.h"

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
  bool failsEachAppend;  // each failed append is returned and reported (else: once per outage)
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

class FullDiskFiles : public ::testing::TestWithParam<AppendingFile> {
 protected:
  ScopedTz tz_{"CST-8"};
  FullDisk disk_;
  ErrorLogCapture errLog_;
};

// Five records with no space, three with space again: the file holds its earlier lines and
// the three records, each whole, and the failures are on record.
TEST_P(FullDiskFiles, KeepWholeLinesAndTellWhatWasLost) {
  const AppendingFile& f = GetParam();
  const std::string path = disk_.write("data.txt", earlierLines());
  const std::string earlier = readFile(path);
  Appender append = f.open(path);
  disk_.fill();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(append(i), f.failsEachAppend) << i;
    EXPECT_EQ(readFile(path), earlier) << "record " << i << " left a part behind";
  }
  disk_.release();
  for (int i = 5; i < 8; ++i) EXPECT_FALSE(append(i)) << i;

  const std::string text = readFile(path);
  ASSERT_EQ(text.substr(0, earlier.size()), earlier);
  EXPECT_EQ(text.back(), '\n');
  const std::vector<std::string> lines = linesOf(text.substr(earlier.size()));
  const std::vector<int> kept = {5, 6, 7};
  ASSERT_EQ(lines.size(), kept.size()) << text.substr(earlier.size());
  for (size_t k = 0; k < kept.size(); ++k) {
    ASSERT_GE(lines[k].size(), f.stampLength) << lines[k];
    EXPECT_EQ(lines[k].substr(f.stampLength), f.text(kept[k]));
  }

  const std::string log = errLog_.text();
  EXPECT_NE(log.find("msg=\"写文件失败： " + path + " write " + path + ": no space left on device"),
            std::string::npos)
      << log;
  if (f.failsEachAppend) {
    EXPECT_EQ(countOf(log, "写文件失败："), 5u) << log;
  } else {
    // A log written all the time reports the outage once and, at its end, what it lost.
    EXPECT_EQ(countOf(log, "写文件失败："), 1u) << log;
    EXPECT_NE(log.find("msg=\"写文件恢复： " + path + " 丢失行数: 5\""), std::string::npos) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, FullDiskFiles, ::testing::ValuesIn(appendingFiles()),
                         [](const auto& info) { return std::string(info.param.name); });

// The error log cannot report its own failures to itself: each lost record, long ones
// included, goes whole to the console, and the file keeps whole records only.
TEST(FullDiskErrorLog, LostRecordsGoToTheConsoleAndTheFileKeepsWholeRecords) {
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

  disk.fill();
  std::string console, errors;
  errors = captureOutput(STDERR_FILENO, [&] {
    console = captureOutput(STDOUT_FILENO, [&] {
      log.info("lost " + longText, std::source_location::current());
      log.info("写文件失败： data/pl.csv", std::source_location::current());
    });
  });
  disk.release();
  log.info("after", std::source_location::current());
  std::fclose(out);

  const std::string head = "time=\"2019-11-07T12:00:00+08:00\" level=info msg=";
  EXPECT_EQ(readFile(path), earlier + head + "after\n");
  EXPECT_EQ(console,
            head + "\"lost " + longText + "\"\n" + head + "\"写文件失败： data/pl.csv\"\n");
  EXPECT_EQ(
      countOf(errors, "Failed to write to log, write " + path + ": no space left on device\n"), 2u)
      << errors;
}

// The minute dump is the longest line the controller writes: every tick that found no room
// leaves nothing, and every line in the file is a whole dump of the store.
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
  EXPECT_TRUE(waitFor([&] { return countOf(errLog.text(), "写文件失败：") >= 3; }))
      << errLog.text();
  disk.release();
  const size_t linesAfterRelease = lines();
  EXPECT_TRUE(waitFor([&] { return lines() >= linesAfterRelease + 2; }));
  stop.request_stop();
  saver.join();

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
