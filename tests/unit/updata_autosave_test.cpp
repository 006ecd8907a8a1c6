// The data auto-save: the file name by boiler addresses, and the task with a short period
// appending one line per tick with the tick's time and the store's dump.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "app/config.h"
#include "plant/gl.h"
#include "plant/rtd.h"
#include "platform/logs.h"
#include "services/updata.h"
#include "support/checks.h"
#include "support/error_log_capture.h"
#include "support/fd_capture.h"
#include "support/suite_labels.h"
#include "support/tempdir.h"

namespace tovrik {
namespace {

using namespace std::chrono_literals;
using test::readFile;

TOVRIK_SUITE_LABELS(AutoSaveDatFile, threads);

TEST(AutoSaveDatFile, NamedByTheBoilersAddresses) {
  struct Case {
    std::vector<int> addrs;
    const char* name;
  } cases[] = {
      {{1, 2}, "gl12-ls.dat"}, {{4, 5}, "gl45-ls.dat"}, {{2, 5}, "gl12-ls.dat"},
      {{5, 1}, "gl12-ls.dat"}, {{3}, "gl45-ls.dat"},    {{}, "gl45-ls.dat"},
      {{12}, "gl45-ls.dat"},
  };
  // Address 1 or 2 anywhere in the list, in any order, selects gl12; every other list here, the
  // empty one included, falls to gl45. {12} shows that whole numbers are compared, not digits.
  for (const auto& c : cases) EXPECT_EQ(AutoSaveDatName(c.addrs), c.name);

  BoilerList boilers;
  boilers.push_back(std::make_unique<GuoLu>(4));
  boilers.push_back(std::make_unique<GuoLu>(5));
  EXPECT_EQ(AutoSaveDatPath("plant/data/", boilers), "plant/data/gl45-ls.dat");
}

// "a\nb\nc" gives {"a", "b"}: the tail without a newline may be an append still in progress.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line is only counted once complete
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

bool waitLines(const std::string& path, size_t n) {
  return test::waitFor(
      [&] { return test::fileExists(path) && linesOf(readFile(path)).size() >= n; });
}

TOVRIK_SUITE_LABELS(AutoSave, threads);

// Runs AutoSaveDat on a thread of its own while the test body changes the store and polls the
// file.
class AutoSave : public ::testing::Test {
 protected:
  void TearDown() override {
    // A failed ASSERT leaves the test before finish(), with the task still running; destroying a
    // joinable std::thread would terminate the program. After finish() the join is skipped.
    stop.request_stop();
    if (task.joinable()) task.join();
  }
  std::string errorLog() { return errLog_.text(); }

  void start(const std::string& path, std::chrono::milliseconds period) {
    task = std::thread([this, path, period] {
      // console is assigned only when AutoSaveDat returns, so a test may read it only after
      // finish().
      console = test::captureOutput(1, [&] { AutoSaveDat(path, store, period, stop.get_token()); });
    });
  }
  void finish() {
    stop.request_stop();
    task.join();
  }

  test::TempDir dir;
  Rtd store;
  std::stop_source stop;
  std::thread task;
  std::string console;

 private:
  test::ErrorLogCapture errLog_;
};

TEST_F(AutoSave, OneLinePerTickWithTheTicksTimeAndTheDump) {
  const std::string path = dir.file("gl12-ls.dat");
  constexpr auto kPeriod = 300ms;
  const std::string wallBefore = isoTime(WallClock::now());
  const auto t0 = std::chrono::steady_clock::now();
  start(path, kPeriod);
  ASSERT_TRUE(waitLines(path, 1));
  // Nothing is written before the first period has passed.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, kPeriod);
  // A tick can fall between these chained calls, so the dumps checked are the first line, written
  // before them, and the last.
  store.Set("l1_sc_gl", int64_t{42}).Set("l1_1_stoped", true).Set("a", std::string("x\"y"));
  ASSERT_TRUE(waitLines(path, 3));
  finish();
  const std::string wallAfter = isoTime(WallClock::now());

  const std::vector<std::string> lines = linesOf(readFile(path));
  ASSERT_GE(lines.size(), 3u);
  // An empty store dumps as {}.
  EXPECT_EQ(lines[0].substr(lines[0].find(' ')), " {}");
  // The store no longer changes here, so its dump now must equal the last one written. The first
  // space ends the time.
  EXPECT_EQ(lines.back().substr(lines.back().find(' ') + 1), store.StringJson());
  std::string previous = wallBefore;
  for (const auto& line : lines) {
    const std::string time = line.substr(0, line.find(' '));
    // Text comparison follows time order only when the fields line up, hence the length check
    // before the comparisons. Equal neighbouring times are accepted.
    ASSERT_EQ(time.size(), wallBefore.size()) << line;
    EXPECT_GE(time, previous) << line;
    EXPECT_LE(time, wallAfter) << line;
    previous = time;
  }
  EXPECT_EQ(console, "start AutoSaveDat:  " + path + "\n");
  EXPECT_EQ(errorLog(), "");
}

TEST_F(AutoSave, AFailedAppendIsLoggedAndTheNextTickTriesAgain) {
  // The directory "later" does not exist yet, so the first appends cannot open the file.
  const std::string path = dir.file("later/gl45-ls.dat");
  start(path, 100ms);
  test::waitFor([&] { return errorLog().find("打开文件失败：") != std::string::npos; });
  EXPECT_NE(errorLog().find(path), std::string::npos) << errorLog();
  // Created while the task runs: a line can then appear only if the same task outlived its
  // failures.
  std::filesystem::create_directory(dir.file("later"));
  EXPECT_TRUE(waitLines(path, 1));
  finish();
  for (const auto& line : linesOf(readFile(path))) EXPECT_EQ(line.substr(line.find(' ')), " {}");
}

}  // namespace
}  // namespace tovrik
