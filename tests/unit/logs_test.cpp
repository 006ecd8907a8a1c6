// The report sinks: the debug log's headers and discarding, the transmission log's line
// stamps and daily rotation, and InitLog pointing the logs at the log directory.
#include "platform/logs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "app/config.h"
#include "support/debug_log.h"
#include "support/fd_capture.h"
#include "support/manual_clock.h"
#include "support/suite_labels.h"
#include "support/tempdir.h"

namespace tovrik {
namespace {

using test::captureOutput;
using test::fileExists;
using test::ManualClock;
using test::readFile;
using test::ScopedTz;
using test::TempDir;
using namespace std::chrono_literals;

// Local time in zone +08:00 (the tests set TZ=CST-8): 2019-11-<day> hh:mm:ss plus `extra`.
WallTime at(int day, int h, int m, int s, std::chrono::microseconds extra = 0us) {
  long long epoch = 1572537600LL;  // 2019-11-01 00:00:00 +08:00
  // Days count from 1, so day 7 adds six times 86400 seconds. at(7, 8, 5, 3) is 1572537600 +
  // 518400 + 29103 = 1573085103.
  return WallTime(std::chrono::seconds(epoch + (day - 1) * 86400LL + h * 3600 + m * 60 + s) +
                  extra);
}

// Does `text` match `shape`, where "#" in the shape stands for any decimal digit?
bool hasShape(const std::string& text, const std::string& shape) {
  // Equal lengths let one index walk both strings, and they rule out a match on a mere prefix.
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool ok = shape[i] == '#' ? (text[i] >= '0' && text[i] <= '9') : text[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// ---- debug log -------------------------------------------------------------------------

TOVRIK_SUITE_LABELS(DebugLog, threads);

TEST(DebugLog, BeforeSetUpItWritesDateAndTimeToStandardError) {
  // POSIX zone strings count hours west of Greenwich as positive, so CST-8 means eight hours east,
  // the zone that at() assumes.
  ScopedTz tz("CST-8");
  LineLogger log;
  log.setClock([] { return at(7, 8, 5, 3, 42123us); });
  EXPECT_FALSE(log.discards());
  std::string err = captureOutput(STDERR_FILENO, [&] {
    log.write("-------------cfig: data/pl.csv data/tq.csv", std::source_location::current());
    log.write("ends in a newline\n", std::source_location::current());
    log.write("", std::source_location::current());
  });
  // Each write ends in exactly one newline: it is added when the text has none, kept when the text
  // brings its own, and an empty text still yields a header line. The clock's 42123 microseconds
  // do not show under the default flags.
  EXPECT_EQ(err,
            "2019/11/07 08:05:03 -------------cfig: data/pl.csv data/tq.csv\n"
            "2019/11/07 08:05:03 ends in a newline\n"
            "2019/11/07 08:05:03 \n");
}

TEST(DebugLog, HeaderFieldsFollowTheFlags) {
  ScopedTz tz("CST-8");
  LineLogger log;
  std::string got;
  log.setSink([&](std::string_view line) { got += line; });
  log.setClock([] { return at(7, 8, 5, 3, 42123us); });

  log.setFlags(LineLogger::kDate | LineLogger::kTime | LineLogger::kShortFile);
  log.setPrefix("debug ");
  // The header reports the line where source_location::current() is evaluated, which is the write
  // just below. Keep the two statements adjacent, or the expected number no longer fits.
  int line = __LINE__ + 1;
  log.write("a", std::source_location::current());
  EXPECT_EQ(got, "debug 2019/11/07 08:05:03 logs_test.cpp:" + std::to_string(line) + ": a\n");

  got.clear();
  log.setPrefix("");
  log.setFlags(LineLogger::kTime | LineLogger::kMicroseconds);
  log.write("b", std::source_location::current());
  // The fraction is padded to six digits, so 42123 microseconds print as .042123. With the date
  // and file flags off, those fields vanish along with their separators.
  EXPECT_EQ(got, "08:05:03.042123 b\n");
}

TEST(DebugLog, ADiscardSinkSkipsFormatting) {
  test::ScopedDebugLog restore;  // puts the process's debug log back for whatever runs next
  LineLogger& log = debugLog();
  log.setSink(nullptr);
  EXPECT_TRUE(log.discards());
  int formatted = 0;
  // The counter goes up only if a macro evaluates its arguments, which shows whether the work was
  // skipped and not merely the output.
  auto count = [&] { return ++formatted; };
  DLOG_PRINTLN("value", count());
  DLOG_PRINTF("%d\n", count());
  EXPECT_EQ(formatted, 0);

  std::string got;
  log.setSink([&](std::string_view line) { got += line; });
  log.setFlags(0);
  EXPECT_FALSE(log.discards());
  DLOG_PRINTLN("value", count());
  DLOG_PRINTF("n=%d\n", count());
  // The count starts at 1 here, which again shows that the two discarded calls never ran it. With
  // no flags set, the lines carry no header.
  EXPECT_EQ(got, "value 1\nn=2\n");
}

TEST(DebugLog, SettingsTakenAndAppliedPutEverythingBack) {
  ScopedTz tz("CST-8");
  LineLogger log;
  std::string first, second;
  log.setSink([&](std::string_view line) { first += line; });
  log.setClock([] { return at(7, 8, 5, 3); });
  log.setPrefix("p ");
  // The snapshot is taken before the changes below and must carry sink, flags, prefix and clock
  // together, since the line written after apply depends on all four.
  const LineLogger::Settings saved = log.settings();

  log.setSink(nullptr);
  log.setClock([] { return at(8, 9, 0, 0); });
  log.setPrefix("");
  log.setFlags(0);
  log.apply(saved);
  EXPECT_FALSE(log.discards());
  log.write("a", std::source_location::current());
  EXPECT_EQ(first, "p 2019/11/07 08:05:03 a\n");

  // Flags of zero leave no time in the header, so the line is the bare text and the null last
  // field does not show in it.
  log.apply({[&](std::string_view line) { second += line; }, 0, "", nullptr});
  log.write("b", std::source_location::current());
  EXPECT_EQ(second, "b\n");
  // Default settings hold no sink, and a logger without a sink discards.
  log.apply({});
  EXPECT_TRUE(log.discards());
}

TEST(LogFormat, AFormatThatDoesNotFitItsValuesKeepsTheLine) {
  EXPECT_EQ(logSprintf("%s=%02x\n", "addr", 10), "addr=0a\n");
  std::string bad = logSprintf("fc=%d %d\n", 1);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // raw format text is kept, with a note after it that opens with %!(.
  EXPECT_EQ(bad.rfind("fc=%d %d %!(", 0), 0u) << bad;
  EXPECT_EQ(bad.back(), '\n');
  // The newline inside the format must not stay where it was: the note follows the format text,
  // and a single newline closes the whole line.
  EXPECT_EQ(std::count(bad.begin(), bad.end(), '\n'), 1);
}

// ---- transmission log ------------------------------------------------------------------

TOVRIK_SUITE_LABELS(TxLog, threads);

// The log takes its time from clock_, so a test moves across midnight by setting it. Anything the
// log says about opening and renaming files goes to standard output, where line() collects it.
class TxLog : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("tx.log"); }
  std::string archive(const char* ymd) const { return path() + "-" + ymd; }
  // The console message for an open that worked; <nil> stands where a failure would put its error
  // text.
  std::string opened(const std::string& p) const { return "open log: " + p + " <nil>\n"; }
  // Writes one line at the given time; returns what went to the console meanwhile.
  std::string line(MyFileLog& log, WallTime t, const std::string& text) {
    // The clock must be set before the call, because both the stamp and the choice of day are read
    // from it during Println.
    clock_.set(t);
    return captureOutput(STDOUT_FILENO, [&] { log.Println(text); });
  }

  ScopedTz tz_{"CST-8"};
  TempDir dir_;
  ManualClock clock_;
};

TEST_F(TxLog, FirstLineAfterMidnightArchivesUnderThePreviousDay) {
  MyFileLog log(path(), clock_.fn());
  std::string console = captureOutput(STDOUT_FILENO, [&] {
    clock_.set(at(7, 23, 59, 59, 5000us));
    log.Println("tx", 1, "0140");
    clock_.set(at(8, 0, 0, 0, 999999us));
    log.Printf("rx %s\n", "01400a");
  });
  EXPECT_EQ(readFile(archive("20191107")), "23:59:59.005 tx 1 0140\n");
  // Stamps cut the time down to milliseconds and do not round: 999999 microseconds give .999, not
  // the next second.
  EXPECT_EQ(readFile(path()), "00:00:00.999 rx 01400a\n");
  // Rotation happens inside the write that first sees the new day: the file is renamed, then
  // opened anew under the live name, and only then does the line go in.
  EXPECT_EQ(console, opened(path()) + "Rename log: " + path() + " " + archive("20191107") +
                         " <nil>\n" + opened(path()));
}

TEST_F(TxLog, ADayWithoutLinesLeavesNoArchive) {
  MyFileLog log(path(), clock_.fn());
  line(log, at(7, 10, 0, 0), "a");
  // Nothing rotates while no line is written. This write on day 9 finds a file from day 7 and
  // archives it under that day, so day 8 never gets a name.
  line(log, at(9, 10, 0, 0), "c");
  EXPECT_EQ(readFile(archive("20191107")), "10:00:00.000 a\n");
  EXPECT_FALSE(fileExists(archive("20191108")));
  EXPECT_EQ(readFile(path()), "10:00:00.000 c\n");
}

TEST_F(TxLog, PrintfWithoutNewlineJoinsTheNextLine) {
  MyFileLog log(path(), clock_.fn());
  clock_.set(at(7, 8, 0, 1, 2000us));
  captureOutput(STDOUT_FILENO, [&] {
    log.Printf("fc=%02x", 0x43);
    log.Println("next");
  });
  // Printf adds no newline of its own, yet each call is stamped, so the second stamp lands
  // directly behind fc=43.
  EXPECT_EQ(readFile(path()), "08:00:01.002 fc=4308:00:01.002 next\n");
}

TEST_F(TxLog, StampIsTakenBeforeTheRotationReadsTheClock) {
  // The writer stamps at 23:59:59.999; by the time the rotation looks, the day has turned.
  auto times = std::make_shared<std::deque<WallTime>>(std::deque<WallTime>{
      at(7, 12, 0, 0), at(7, 12, 0, 0), at(7, 23, 59, 59, 999999us), at(8, 0, 0, 0)});
  MyFileLog log(path(), [times] {
    WallTime t = times->front();
    // The last time stays in the queue, so further readings keep returning midnight and front()
    // never meets an empty queue.
    if (times->size() > 1) times->pop_front();
    return t;
  });
  captureOutput(STDOUT_FILENO, [&] {
    log.Println("noon");
    log.Println("late");
  });
  EXPECT_EQ(readFile(archive("20191107")), "12:00:00.000 noon\n");
  // The line goes to the new day's file although its stamp is from the evening before: the stamp
  // used the third reading and the rotation the fourth.
  EXPECT_EQ(readFile(path()), "23:59:59.999 late\n");
}

// Sets access and modification time to whole seconds. The fatal assertion needs a void function
// and leaves only this helper, so the calling test goes on after a failure.
void setModified(const std::string& path, WallTime t) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = WallClock::to_time_t(t);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(TxLog, AFileFromAnEarlierDayIsArchivedUnderItsOwnDateAtTheFirstWrite) {
  dir_.write("tx.log", "old line\n");
  // This has to follow the write above, which would otherwise set the modification time to the
  // present.
  setModified(path(), at(3, 18, 30, 0));
  MyFileLog log(path(), clock_.fn());
  clock_.set(at(7, 9, 0, 0));
  EXPECT_EQ(readFile(path()), "old line\n");  // nothing happens before a line is written
  std::string console = line(log, at(7, 9, 0, 0), "new");
  EXPECT_EQ(readFile(archive("20191103")), "old line\n");
  EXPECT_EQ(readFile(path()), "09:00:00.000 new\n");
  // The old file is opened first, then found to be from an earlier day, renamed under its
  // modification date and replaced by a new one. Hence there are two open messages around the
  // rename.
  EXPECT_EQ(console, opened(path()) + "Rename log: " + path() + " " + archive("20191103") +
                         " <nil>\n" + opened(path()));
}

TEST_F(TxLog, AFileWrittenTodayIsAppendedTo) {
  dir_.write("tx.log", "old line\n");
  // The file is eight and a half hours older than the line but falls on the same local date, and
  // the date is what decides between appending and archiving.
  setModified(path(), at(7, 0, 30, 0));
  MyFileLog log(path(), clock_.fn());
  std::string console = line(log, at(7, 9, 0, 0), "new");
  EXPECT_EQ(readFile(path()), "old line\n09:00:00.000 new\n");
  EXPECT_EQ(console, opened(path()));
  EXPECT_FALSE(fileExists(archive("20191107")));
}

TEST_F(TxLog, ANewFileIsCreatedReadableAndWritableByAll) {
  // With the mask cleared, the file shows exactly the mode that the log asked for. The mask
  // belongs to the whole process, so it is put back before the fatal assertion below can leave the
  // test.
  mode_t old = umask(0);
  {
    MyFileLog log(path(), clock_.fn());
    line(log, at(7, 9, 0, 0), "x");
  }
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST_F(TxLog, AnUnopenableFileDropsLinesAndRetriesOnlyOnTheNextDay) {
  // A regular file where the directory should be: creation fails even for root.
  dir_.write("afile", "");
  std::string bad = dir_.file("afile/logs/tx.log");
  MyFileLog log(bad, clock_.fn());
  std::string failed = "open log: " + bad + " open " + bad + ": not a directory\n";
  EXPECT_EQ(line(log, at(7, 9, 0, 0), "lost 1"), failed);
  // The failed attempt counts for the whole day: the second line is dropped without a new attempt
  // or message, and the change to day 8 triggers the next try.
  EXPECT_EQ(line(log, at(7, 9, 0, 1), "lost 2"), "");
  EXPECT_EQ(line(log, at(8, 9, 0, 0), "lost 3"), failed);
  EXPECT_EQ(line(log, at(8, 9, 0, 1), "lost 4"), "");
}

TEST_F(TxLog, AFailedRenameKeepsBothDaysInTheLiveFile) {
  // A non-empty directory in the archive's place makes the rename fail.
  dir_.write("tx.log-20191107/keep", "");
  MyFileLog log(path(), clock_.fn());
  line(log, at(7, 22, 0, 0), "day 7");
  std::string console = line(log, at(8, 1, 0, 0), "day 8");
  std::string again = line(log, at(8, 2, 0, 0), "day 8 again");
  EXPECT_EQ(readFile(path()), "22:00:00.000 day 7\n01:00:00.000 day 8\n02:00:00.000 day 8 again\n");
  // The rename error is reported and the live file is opened again, so day 8 is appended after day
  // 7 and no line is lost.
  EXPECT_EQ(console, "Rename log: " + path() + " " + archive("20191107") + " rename " + path() +
                         " " + archive("20191107") + ": is a directory\n" + opened(path()));
  // The failed rotation is not repeated on the same day; otherwise every later line would print
  // the rename error again.
  EXPECT_EQ(again, "");
}

TEST_F(TxLog, AnArchiveOfTheSameNameIsReplaced) {
  dir_.write("tx.log-20191107", "stale\n");
  MyFileLog log(path(), clock_.fn());
  line(log, at(7, 22, 0, 0), "day 7");
  line(log, at(8, 1, 0, 0), "day 8");
  // POSIX rename replaces an existing regular file, so the stale text is gone and not merged with
  // day 7.
  EXPECT_EQ(readFile(archive("20191107")), "22:00:00.000 day 7\n");
}

TEST_F(TxLog, ANewPathIsLookedUpAfresh) {
  MyFileLog log(path(), clock_.fn());
  line(log, at(7, 9, 0, 0), "first");
  std::string other = dir_.file("other.log");
  log.setFilepath(other);
  EXPECT_EQ(log.filepath(), other);
  // The day has not changed, so the open message shows that a new path alone is enough to make the
  // next line open a file.
  EXPECT_EQ(line(log, at(7, 9, 0, 1), "second"), opened(other));
  EXPECT_EQ(readFile(path()), "09:00:00.000 first\n");
  EXPECT_EQ(readFile(other), "09:00:01.000 second\n");
}

TEST_F(TxLog, LinesFromManyTasksNeverInterleaveAndStampsNeverDecrease) {
  // Each clock read is one millisecond later than the one before, and the clock dawdles
  // after reading so that other writers get in; a stamp taken outside the lock would then
  // let a later stamp reach the file first.
  auto ticks = std::make_shared<std::atomic<long long>>(0);
  // Starting at ten in the morning keeps the advancing clock far from midnight, so no rotation
  // splits the lines over two files.
  WallTime base = at(7, 10, 0, 0);
  MyFileLog log(path(), [ticks, base] {
    WallTime t = base + std::chrono::milliseconds(ticks->fetch_add(1));
    std::this_thread::sleep_for(20us);
    return t;
  });
  constexpr int kThreads = 4, kEach = 200;
  captureOutput(STDOUT_FILENO, [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // The long filler makes each line over 300 bytes, which gives lines written in pieces more
        // chance to mix.
        for (int i = 0; i < kEach; ++i)
          log.Printf("task %d line %03d %s\n", t, i, std::string(300, 'x'));
      });
    }
    for (auto& th : threads) th.join();
  });
  std::istringstream lines(readFile(path()));
  std::string text, previous;
  int count = 0;
  while (std::getline(lines, text)) {
    ++count;
    ASSERT_EQ(text.size(), 12u + 1 + 16 + 300) << text;
    // Stamps have a fixed width with leading zeros, so comparing them as text orders them by time.
    // The first line passes because the previous stamp starts out empty.
    ASSERT_GE(text.substr(0, 12), previous) << text;
    previous = text.substr(0, 12);
  }
  // Four threads with 200 lines each must give 800, so a dropped line is caught as well as a mixed
  // one.
  EXPECT_EQ(count, kThreads * kEach);
}

// ---- InitLog ---------------------------------------------------------------------------

// InitLog works on the process-wide sinks; this puts them back as they were at start.
class InitLogTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Later tests in this process share these sinks, so they must not be left pointing at files in
    // this test's directory.
    logErr.setOutput(stderr);
    logErr.setReportCaller(false);
    logTx.setFilepath("tx.log");
  }

  ScopedTz tz_{"CST-8"};
  TempDir dir_;
  // The start time supplies the date in the error log's name, here 20191107. It does not set the
  // time inside the records.
  const WallTime started_ = at(7, 12, 0, 0);
  // Puts back the debug log InitLog sets up; capturing, so that a log found discarding
  // afterwards was made so by InitLog.
  test::ScopedDebugLog debug_{test::ScopedDebugLog::kCapture};
};

TEST_F(InitLogTest, PointsTheLogsAtTheConfiguredDirectory) {
  const std::string logDir = dir_.file("var/logs/");
  // The checks below expect exact permission bits, which the process mask would otherwise reduce.
  mode_t old = umask(0);
  int line = 0;
  std::string console = captureOutput(STDOUT_FILENO, [&] {
    InitLog(logDir, "tovrik", started_);
    // Holds the number of the LOGERR_PRINTLN line just below, which the record's file field must
    // name; nothing may come between them.
    line = __LINE__ + 1;
    LOGERR_PRINTLN("初始化频率文件", "data/pl.csv");
  });
  umask(old);

  std::string txPath = dir_.file("var/logs/tx.log");
  // The transmission log's path has its separators joined cleanly, with one slash, unlike the
  // error log's path further down.
  EXPECT_EQ(console, "logTx.filepath= " + txPath + "\n");
  EXPECT_EQ(logTx.filepath(), txPath);
  EXPECT_TRUE(debugLog().discards());

  // The configured directory is used as written, trailing separator and all.
  std::string errPath = dir_.file("var/logs//tovrik.log.20191107");
  struct stat st {};
  ASSERT_EQ(stat(errPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0766u);
  ASSERT_EQ(stat(dir_.file("var/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777u);

  // The record's time comes from the running system, not from started_, so only its shape can be
  // checked.
  std::string record = readFile(errPath);
  EXPECT_TRUE(
      hasShape(record.substr(0, record.find(" level=")), "time=\"####-##-##T##:##:##+08:00\""))
      << record;
  // The message is quoted because it contains a space; single words stay bare, as in the next
  // test. Passing the path through kvValue gives the expected text the same quoting wherever the
  // sources lie.
  EXPECT_EQ(record.substr(record.find(" level=") + 1),
            "level=info msg=\"初始化频率文件 data/pl.csv\" "
            "func=\"tovrik::{anonymous}::InitLogTest_PointsTheLogsAtTheConfiguredDirectory_Test::"
            "TestBody::<lambda>\" file=" +
                kvValue(std::string(__FILE__) + ":" + std::to_string(line)) + "\n");
}

TEST_F(InitLogTest, ASecondStartOnTheSameDayAppendsToTheSameErrorLog) {
  const std::string logDir = dir_.path();
  captureOutput(STDOUT_FILENO, [&] {
    // Both calls use the same start date and so arrive at the same file name. The first record
    // survives only if the second call opens that file for appending.
    InitLog(logDir, "tovrik", started_);
    LOGERR_PRINTLN("first");
    InitLog(logDir, "tovrik", started_);
    LOGERR_PRINTLN("second");
  });
  std::string text = readFile(dir_.file("tovrik.log.20191107"));
  // The space after the word ends the value, so the whole message is matched and not just its
  // beginning.
  ASSERT_NE(text.find("msg=first "), std::string::npos) << text;
  ASSERT_NE(text.find("msg=second "), std::string::npos) << text;
  EXPECT_LT(text.find("msg=first "), text.find("msg=second "));
}

TEST_F(InitLogTest, AnUnwritableDirectoryIsReportedOnceAndPerTransmissionLine) {
  dir_.write("afile", "");
  const std::string logDir = dir_.file("afile/logs");
  std::string err;
  std::string out = captureOutput(STDOUT_FILENO, [&] {
    // The captures are nested so that each stream is collected by itself: the one-time warning
    // from standard error, the records and the transmission log's messages from standard output.
    err = captureOutput(STDERR_FILENO, [&] {
      InitLog(logDir, "tovrik", started_);
      LOGERR_PRINTLN("lost");
      LOGERR_PRINTF("lost %d\n", 2);
      logTx.Println("dropped");
    });
  });
  EXPECT_FALSE(std::filesystem::exists(logDir + "/tovrik.log.20191107"));
  // Two records are lost, but the warning appears a single time; the records themselves go to the
  // console.
  EXPECT_EQ(err, "Failed to write to log, invalid argument\n");
  // The console carries the records the error log lost, then the transmission log's line.
  std::string txPath = dir_.file("afile/logs/tx.log");
  std::vector<std::string> lines;
  for (std::string_view line : splitAt(out, "\n")) lines.emplace_back(line);
  // Four lines of output give five pieces, because splitting after the last newline leaves an
  // empty one at the end.
  ASSERT_EQ(lines.size(), 5u) << out;
  EXPECT_EQ(lines[0], "logTx.filepath= " + txPath);
  EXPECT_NE(lines[1].find(" level=info msg=lost func="), std::string::npos) << lines[1];
  // LOGERR_PRINTF keeps the newline of its format in the message, where it is written as a
  // backslash and an n, and the value is then quoted.
  EXPECT_NE(lines[2].find(" level=info msg=\"lost 2\\n\" func="), std::string::npos) << lines[2];
  // Only the failed open shows on the console; unlike the error records, the text "dropped" is not
  // repeated there.
  EXPECT_EQ(lines[3], "open log: " + txPath + " open " + txPath + ": not a directory");
  EXPECT_EQ(lines[4], "");
}

}  // namespace
}  // namespace tovrik
