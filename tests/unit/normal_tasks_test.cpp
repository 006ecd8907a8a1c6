// The normal mode's tasks started from their table in this process, against a board played
// on a pty and a real redis-server: a task that keeps throwing is reported in the error log
// and run again while the master keeps polling the bus, and the whole table stops on request.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "config.h"
#include "gl.h"
#include "httpd.h"
#include "logs.h"
#include "modes.h"
#include "support/checks.h"
#include "support/error_log_capture.h"
#include "support/played_board.h"
#include "support/ports.h"
#include "support/pty.h"
#include "support/raw_http.h"
#include "support/redis_server.h"
#include "support/suite_labels.h"
#include "support/tempdir.h"
#include "tasks.h"
#include "tx485.h"
#include "updata.h"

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

TEST(NormalModeTasks, AFaultyTaskIsReportedAndRestartedWhileTheBusKeepsPolling) {
  test::TempDir work;
  test::SerialDir serial;
  test::RedisServer redis;
  test::PlayedBoard board(serial.add("COM1"), boardAt1);
  test::ErrorLogCapture errors;

  ASSERT_FALSE(ini_file.loadText("[kzb:1]\nres40 = 1-,l1_a:1u\n"));
  appCfg.dir4Dat = work.path();
  appCfg.file_pl = work.file("pl.csv");
  logTx.setFilepath(work.file("tx.log"));
  startMode_485ServerArgs = "COM1:1";
  redis_addr = redis.addr();
  redis_db = 0;
  NormalModeHttpServer().addr = "127.0.0.1:" + std::to_string(test::freePort());
  NormalModeHttpServer().home = work.path();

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
  StartNormalModeTasks(tasks);

  ASSERT_TRUE(test::waitFor([&] { return clean == 1; }, 60s))
      << "faults " << faults << ", fixed reads " << fixedReads(board);
  EXPECT_GE(faults.load(), 2);
  EXPECT_GE(fixedReads(board), readsAtFirstFault + 3);
  const std::string log = errors.text();
  EXPECT_EQ(test::countOf(log, "任务AutoSaveDat异常退出:injected fault"),
            static_cast<size_t>(faults.load()))
      << log;
  // The HTTP service serves once the master has built the boilers.
  const int port = std::stoi(NormalModeHttpServer().addr.substr(10));
  EXPECT_TRUE(test::waitFor([&] { return test::rawGet(port, "/gl/health/").body == "ok"; }, 30s));

  // The same table stops every task of the mode.
  tasks.requestStop();
  wk485.Shutdown();
  EXPECT_EQ(tasks.join(10s), std::vector<std::string>{});
  EXPECT_FALSE(wk485.isOpen());
}

}  // namespace
}  // namespace tovrik
