// The control journal writer: the record as the replay reads it back, whole records from
// many writers at once, and fields that would split or swallow records refused.
#include "plant/bpqkz_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

#include "plant/gl.h"
#include "platform/logs.h"
#include "support/error_log_capture.h"
#include "support/fd_capture.h"
#include "support/suite_labels.h"
#include "support/tempdir.h"

namespace tovrik {
namespace {

using namespace std::chrono;
using test::readFile;

// 2019-11-07 09:30:05 in the zone set by the test.
WallTime sampleTime() {
  // Built as a UTC instant; it reads as 09:30:05 only under the fixture's UTC0 zone.
  return WallTime{sys_days{year{2019} / 11 / 7} + 9h + 30min + 5s};
}

// Sets up a boiler with two inverters, "1" and "2", for replaying a journal. The code is set first
// because records are matched to a boiler by it, and whatever the load prints to descriptor 1 is
// captured to keep it out of the test output.
std::unique_ptr<GuoLu> boilerL1() {
  IniFile ini;
  EXPECT_FALSE(ini.loadText("[kzb:1]\nbpqFc = 1:43-30--, 2:43-31--\n"));
  auto gl = std::make_unique<GuoLu>(1);
  gl->config().SetCode("l1");
  test::captureOutput(1, [&] { gl->InitLoadMetaConfig(ini); });
  return gl;
}

TOVRIK_SUITE_LABELS(BpqkzLog, threads);

class BpqkzLog : public ::testing::Test {
 protected:
  std::string errorLog() { return errLog_.text(); }

  test::TempDir dir;
  test::ScopedTz tz{"UTC0"};
  // Initialised from dir, so it has to stay declared after it.
  std::string journal = dir.file("pl.csv");

 private:
  test::ErrorLogCapture errLog_;
};

TEST_F(BpqkzLog, RecordsHaveFourOrFiveFieldsAndTheLocalTime) {
  {
    // In POSIX notation the sign is reversed: CST-8 is eight hours ahead of UTC, which turns
    // 09:30:05 into 17:30:05. The block ends before the file checks so that they run under UTC0
    // again.
    test::ScopedTz east("CST-8");  // the record's time is local time
    EXPECT_EQ(BpqkzLogRecord(sampleTime(), "l1", "xhb1", {"start"}),
              "2019-11-07 17:30:05,l1,xhb1,start\n");
  }
  EXPECT_FALSE(save_bpqkz_log(journal, sampleTime(), "l1", "1", {"sdpl", "4000"}));
  EXPECT_FALSE(save_bpqkz_log(journal, sampleTime() + 1s, "l1", "2", {"stop"}));
  EXPECT_EQ(readFile(journal),
            "2019-11-07 09:30:05,l1,1,sdpl,4000\n"
            "2019-11-07 09:30:06,l1,2,stop\n");
  EXPECT_EQ(errorLog(), "");
}

// Replay goes through the records in order and the last one for a setting wins: sdpl ends at 3500
// after 4000, while sxpl and xxpl keep their single values. Inverter 1 is stopped and then
// started, so it ends up not stopped; inverter 2 has only the stop.
TEST_F(BpqkzLog, WhatIsWrittenIsWhatTheNextStartRestores) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> actions = {
      {"1", {"sdpl", "4000"}}, {"1", {"sxpl", "5000"}}, {"1", {"xxpl", "2000"}}, {"2", {"stop"}},
      {"1", {"sdpl", "3500"}}, {"1", {"stop"}},         {"1", {"start"}},
  };
  for (const auto& [sb, infos] : actions)
    ASSERT_FALSE(save_bpqkz_log(journal, sampleTime(), "l1", sb, infos));
  // Another boiler's records, even for the same device code, are not l1's.
  ASSERT_FALSE(save_bpqkz_log(journal, sampleTime(), "l2", "1", {"sdpl", "1111"}));

  auto gl = boilerL1();
  gl->InitLoadSettingDat(journal);
  const Bpq* one = gl->GetBpq("1");
  const Bpq* two = gl->GetBpq("2");
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->sdpl, 3500);
  EXPECT_EQ(one->sxpl, 5000);
  EXPECT_EQ(one->xxpl, 2000);
  EXPECT_FALSE(one->anzt_stopped);
  EXPECT_TRUE(two->anzt_stopped);
}

TEST_F(BpqkzLog, ConcurrentWritersLeaveWholeRecords) {
  constexpr int kWriters = 100;
  // Holds the writers back until all threads exist, so that their appends overlap as much as
  // possible.
  std::atomic<bool> go{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i)
    writers.emplace_back([i, &go, this] {
      while (!go) std::this_thread::yield();
      // As the control paths call it: the time of the call.
      (void)save_bpqkz_log(journal, WallClock::now(), "l1", "d" + std::to_string(i),
                           {"sdpl", std::to_string(1000 + i)});
    });
  go = true;
  for (auto& t : writers) t.join();

  const std::string text = readFile(journal);
  // Must stop the test when the file is empty, because back() on an empty string is undefined.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::set<int> seen;
  size_t lines = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    ++lines;
    // "yyyy-mm-dd hh:mm:ss,l1,d<i>,sdpl,<1000+i>"
    ASSERT_GT(line.size(), 20u) << line;
    const std::string time = line.substr(0, 19);
    for (size_t k = 0; k < time.size(); ++k) {
      // Gives the character wanted at each position of the time: dashes at 4 and 7, a space at 10,
      // colons at 13 and 16. The '9' stands for any digit.
      const char want = k == 4 || k == 7 ? '-' : k == 10 ? ' ' : k == 13 || k == 16 ? ':' : '9';
      if (want == '9')
        EXPECT_TRUE(time[k] >= '0' && time[k] <= '9') << line;
      else
        EXPECT_EQ(time[k], want) << line;
    }
    int i = -1, v = -1;
    char tail = 0;
    // Exactly two conversions must succeed. A third would mean that %c found a character after the
    // number, such as the start of another record.
    ASSERT_EQ(std::sscanf(line.c_str() + 19, ",l1,d%d,sdpl,%d%c", &i, &v, &tail), 2) << line;
    EXPECT_EQ(v, 1000 + i) << line;
    // sscanf skips blanks and accepts signs and leading zeros before a number, so the line is
    // rebuilt and compared in full.
    EXPECT_EQ(line, line.substr(0, 19) + ",l1,d" + std::to_string(i) + ",sdpl," +
                        std::to_string(1000 + i));
    seen.insert(i);
  }
  EXPECT_EQ(lines, size_t{kWriters});
  // The line count alone would miss one record written twice in place of another; the set of
  // distinct numbers shows that each writer left its own.
  EXPECT_EQ(seen.size(), size_t{kWriters});
  EXPECT_EQ(errorLog(), "");
}

TEST_F(BpqkzLog, FieldsThatWouldBreakTheJournalAreRefused) {
  // A good record goes in first, so the later comparison can show that refusals leave existing
  // content untouched.
  ASSERT_FALSE(save_bpqkz_log(journal, sampleTime(), "l1", "1", {"sdpl", "4000"}));
  const std::string before = readFile(journal);
  struct Case {
    std::string gl, sb;
    std::vector<std::string> infos;
  } cases[] = {
      // A device code as an HTTP client may send it: it would add a setting to the replay.
      {"l1", "1,sdpl,9999", {"start"}},
      // ... or a whole record of its own.
      {"l1", "1\n2019-11-07 09:30:05,l1,1,sdpl,9999", {"stop"}},
      {"l1", "1\r", {"stop"}},
      // An opening quote would swallow the records after it into one field.
      {"l1", "\"1", {"stop"}},
      {"l1,x", "1", {"stop"}},
      {"l1", "1", {"sdpl", "1,2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sb);
    EXPECT_TRUE(save_bpqkz_log(journal, sampleTime(), c.gl, c.sb, c.infos).is(ErrBpqkzLogField));
  }
  // Refusal comes before any byte is written, so the journal is identical even for the record that
  // was spread over two lines.
  EXPECT_EQ(readFile(journal), before);
  const std::string log = errorLog();
  EXPECT_NE(log.find(ErrBpqkzLogField.text()), std::string::npos) << log;
  EXPECT_NE(log.find("1,sdpl,9999"), std::string::npos) << log;

  auto gl = boilerL1();
  gl->InitLoadSettingDat(journal);
  // The replay still sees 4000 and no stop: neither the smuggled 9999 nor the refused actions took
  // effect.
  EXPECT_EQ(gl->GetBpq("1")->sdpl, 4000);
  EXPECT_FALSE(gl->GetBpq("1")->anzt_stopped);
}

TEST_F(BpqkzLog, AFailedAppendIsReportedAndTheNextOneWorks) {
  const std::string path = dir.file("missing-dir/pl.csv");
  // The failure of the underlying append is passed on to the caller as well as logged.
  EXPECT_TRUE(save_bpqkz_log(path, sampleTime(), "l1", "1", {"stop"}));
  EXPECT_NE(errorLog().find("打开文件失败："), std::string::npos) << errorLog();
  dir.write("missing-dir/other", "");
  EXPECT_FALSE(save_bpqkz_log(path, sampleTime(), "l1", "1", {"stop"}));
  // Only the second record is there; the failed one is not written afterwards.
  EXPECT_EQ(readFile(path), "2019-11-07 09:30:05,l1,1,stop\n");
}

}  // namespace
}  // namespace tovrik
