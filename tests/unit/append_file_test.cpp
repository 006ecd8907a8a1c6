// AppendFile: files created rw-r--r-- and grown by whole appends, concurrent appenders,
// and failures that reach the error log and leave the next append free to try again.
#include "platform/append_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/logs.h"
#include "support/checks.h"
#include "support/error_log_capture.h"
#include "support/suite_labels.h"
#include "support/tempdir.h"

namespace tovrik {
namespace {

using test::countOf;
using test::readFile;
using test::TempDir;

TOVRIK_SUITE_LABELS(AppendFileTest, threads);

// Each test gets a fresh directory and an error log capture that is in place before its body
// starts, so counts of messages begin at zero.
class AppendFileTest : public ::testing::Test {
 protected:
  std::string errorLog() { return errLog_.text(); }
  TempDir dir_;
  test::ErrorLogCapture errLog_;
};

TEST_F(AppendFileTest, CreatesTheFileReadableByAllAndAppends) {
  const std::string path = dir_.file("l1-zscnl.csv");
  // With no umask the mode on disk is exactly the one asked for.
  mode_t savedMask = ::umask(0);
  // The umask belongs to the whole process, so it is put back right after this one call and before
  // any check.
  Error first = AppendFile(path, "a,1\n");
  ::umask(savedMask);
  EXPECT_FALSE(first);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission bits along with setuid, setgid and
  // sticky, none of which may be set.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  EXPECT_FALSE(AppendFile(path, "b,2\n"));
  // Empty text is a success that leaves the content as it was.
  EXPECT_FALSE(AppendFile(path, ""));
  EXPECT_EQ(readFile(path), "a,1\nb,2\n");
  EXPECT_EQ(errorLog(), "");
}

TEST_F(AppendFileTest, ConcurrentAppendsStayWhole) {
  const std::string path = dir_.file("pl.csv");
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread writes one letter of its own, 100 times plus a newline, so every line is 101
      // bytes and a mix of two threads shows as two letters in one line.
      std::string line = std::string(100, static_cast<char>('a' + t)) + "\n";
      for (int i = 0; i < kLines; ++i) AppendFile(path, line);
    });
  for (auto& th : threads) th.join();

  std::string text = readFile(path);
  // 4 threads times 200 lines times 101 bytes is 80800. The appends' results are not looked at in
  // the threads, so a lost line would show here.
  ASSERT_EQ(text.size(), static_cast<size_t>(kThreads * kLines * 101));
  for (size_t at = 0; at < text.size(); at += 101) {
    std::string line = text.substr(at, 101);
    ASSERT_EQ(line, std::string(100, line[0]) + "\n") << "torn line at byte " << at;
  }
}

TEST_F(AppendFileTest, OpenFailureGoesToTheErrorLogAndTheNextAppendTriesAgain) {
  const std::string path = dir_.file("missing/tq-2024.csv");
  Error err = AppendFile(path, "x\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "open " + path + ": no such file or directory");
  std::string log = errorLog();
  EXPECT_NE(log.find("level=info msg=\"打开文件失败： " + path + " open " + path +
                     ": no such file or directory\""),
            std::string::npos)
      << log;
  // A failed open ends the append, so the write failure message must not follow it.
  EXPECT_EQ(log.find("写文件失败"), std::string::npos);

  // Still failing: returned, but the outage was told already.
  EXPECT_TRUE(AppendFile(path, "x2\n"));
  EXPECT_EQ(countOf(errorLog(), "打开文件失败："), 1u) << errorLog();

  // Puts a file into the missing directory, which brings the directory into being and lets the
  // next open succeed.
  dir_.write("missing/.keep", "");
  EXPECT_FALSE(AppendFile(path, "y\n"));
  // The lines that failed are gone, not held back for later; the recovery message counts them
  // instead, here 2 for "x" and "x2".
  EXPECT_EQ(readFile(path), "y\n");
  log = errorLog();
  EXPECT_EQ(countOf(log, "写文件恢复："), 1u) << log;
  EXPECT_NE(log.find("msg=\"写文件恢复： " + path + " 丢失行数: 2\""), std::string::npos) << log;
  EXPECT_FALSE(AppendFile(path, "z\n"));
  EXPECT_EQ(countOf(errorLog(), "写文件恢复："), 1u) << errorLog();
}

TEST_F(AppendFileTest, WriteFailureGoesToTheErrorLog) {
  const std::string full = "/dev/full";  // opens, and every write fails with ENOSPC
  // The device is not present on every platform, so the test is skipped where it cannot be
  // written.
  if (::access(full.c_str(), W_OK) != 0) GTEST_SKIP() << "no " << full;
  Error err = AppendFile(full, "x\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "write " + full + ": no space left on device");
  std::string log = errorLog();
  EXPECT_NE(log.find("msg=\"写文件失败： " + full + " write " + full), std::string::npos) << log;
  EXPECT_EQ(log.find("打开文件失败"), std::string::npos);
}

}  // namespace
}  // namespace tovrik
