// The normal mode's tasks started from their table in this process, against a board played
// on a pty and a real redis-server: a task that keeps throwing is reported in the error log
// and run again while the master keeps polling the bus, and the whole table stops on request.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>

#include "app/app.h"
#include "app/tasks.h"
#include "platform/logs.h"
#include "support/checks.h"
#include "support/debug_log.h"
#include "support/error_log_capture.h"
#include "support/fd_capture.h"
#include "support/played_board.h"
#include "support/ports.h"
#include "support/pty.h"
#include "support/raw_http.h"
#include "support/redis_server.h"
#include "support/suite_labels.h"
#include "support/tempdir.h"

namespace tovrik {
namespace {

using namespace std::chrono_literals;
using test::Bytes;

// A board at address 1 that answers its probe and every fixed read.
std::optional<Bytes> boardAt1(const Bytes& req) {
  if (req[1] >= 0x40 && req[1] <= 0x47) {
    Bytes reply(23, 0x11);
    reply[0] = req[0];
    return reply;
  }
  return test::PlayedBoard::okReply(req);
}

size_t fixedReads(const test::PlayedBoard& board) {
  size_t n = 0;
  for (const Bytes& r : board.requests()) n += r[1] >= 0x40 && r[1] <= 0x47;
  return n;
}

TOVRIK_SUITE_LABELS(NormalModeTasks, threads);

// The working directory for the time of a test: the controller finds its configuration file
// there.
class InDirectory {
 public:
  explicit InDirectory(const std::string& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

TEST(NormalModeTasks, AFaultyTaskIsReportedAndRestartedWhileTheBusKeepsPolling) {
  test::TempDir work;
  test::SerialDir serial;
  test::RedisServer redis;
  test::PlayedBoard board(serial.add("COM1"), boardAt1);
  // The start-up points the logs at the configured directory; these put them back.
  test::ScopedDebugLog debug;
  test::ErrorLogCapture errorLogBack;
  const std::string savedTxPath = logTx.filepath();

  work.write("tovrik.ini", sprintf("start-485 = COM1:1\n"
                                   "[common]\ndirData = %s\ndirLogs = %s\n"
                                   "[redis]\naddr = %s\ndb = 0\n"
                                   "[history]\nfile =\n"
                                   "[kzb:1]\nres40 = 1-,l1_a:1u\n",
                                   work.file("data"), work.file("logs"), redis.addr()));
  InDirectory in(work.path());
  App app;
  const int port = test::freePort();
  app.http.addr = "127.0.0.1:" + std::to_string(port);
  app.http.home = work.path();

  // The auto-saver throws each time it is entered until the bus has seen three more fixed
  // reads since its first fault: it can only recover if the master polls meanwhile.
  std::atomic<int> faults{0}, clean{0};
  std::atomic<size_t> readsAtFirstFault{0};
  TaskTable tasks(ReportTaskFault, {.firstPause = 100ms, .maxPause = 200ms, .healthyRun = 1h});
  tasks.setBeforeRun([&](const std::string& task) {
    if (task != "AutoSaveDat") return;
    if (faults == 0) readsAtFirstFault = fixedReads(board);
    if (faults == 0 || fixedReads(board) < readsAtFirstFault + 3) {
      ++faults;
      throw std::runtime_error("injected fault");
    }
    ++clean;
  });
  bool started = false;
  test::captureOutput(1, [&] { started = app.Start("tovrik", tasks); });
  ASSERT_TRUE(started);

  ASSERT_TRUE(test::waitFor([&] { return clean == 1; }, 60s))
      << "faults " << faults << ", fixed reads " << fixedReads(board);
  EXPECT_GE(faults.load(), 2);
  EXPECT_GE(fixedReads(board), readsAtFirstFault + 3);
  const std::string log = test::readFile(work.file("logs/tovrik.log." + ymdText(WallClock::now())));
  EXPECT_EQ(test::countOf(log, "任务AutoSaveDat异常退出:injected fault"),
            static_cast<size_t>(faults.load()))
      << log;
  // The HTTP service serves the plant the whole time.
  EXPECT_TRUE(test::waitFor([&] { return test::rawGet(port, "/gl/health/").body == "ok"; }, 30s));

  // The same table stops every task of the mode.
  tasks.requestStop();
  app.Shutdown();
  EXPECT_EQ(tasks.join(10s), std::vector<std::string>{});
  logTx.setFilepath(savedTxPath);
}

}  // namespace
}  // namespace tovrik
