// The clean stop of the built program: SIGTERM or SIGINT to the controller while inverter
// commands arrive over HTTP and Redis, to the board simulator, and Ctrl-C to the demo
// script's process group. Each ends by itself with status 0, leaves every file line whole
// and frees its ports for the next start at once.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "bus/frame.h"
#include "platform/serial_port.h"
#include "support/checks.h"
#include "support/plant_rig.h"
#include "support/played_board.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/suite_labels.h"
#include "support/tempdir.h"

namespace tovrik::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The stop must take no longer than this; the margin absorbs a loaded 2-core machine.
constexpr auto kStopBound = 2s;
constexpr auto kLoadedMachineMargin = 4s;
// Beyond this the process is taken as hung and killed by the test.
constexpr auto kHungAfter = 30s;

const std::regex kStopLine(R"(---stop:tovrik-v[0-9.]+----------\S+--\n$)");

struct Ended {
  ProcessResult result;
  Clock::duration took{};
  bool byItself = false;  // ended before the test gave up on it
};

// Sends `signo` to the process alone and waits for it to end by itself.
Ended signalAndWait(BackgroundProcess& proc, int signo) {
  Ended e;
  const Clock::time_point sent = Clock::now();
  ::kill(proc.pid(), signo);
  while (proc.running() && Clock::now() - sent < kHungAfter) {
  }
  e.took = Clock::now() - sent;
  e.byItself = !proc.running();
  e.result = proc.stop(SIGKILL, 1s);
  return e;
}

void expectCleanEnd(const Ended& e, const std::string& signalName) {
  EXPECT_TRUE(e.byItself) << "still running " << kHungAfter.count() << " s after " << signalName;
  EXPECT_EQ(e.result.signal, 0) << "ended by a signal";
  EXPECT_EQ(e.result.exitStatus, 0) << e.result.out.substr(e.result.out.size() - 2000);
  EXPECT_LT(e.took, kStopBound + kLoadedMachineMargin);
  EXPECT_NE(e.result.out.find("收到停止信号: " + signalName + "\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(e.result.out, kStopLine))
      << "last line: " << e.result.out.substr(e.result.out.rfind('\n', e.result.out.size() - 2));
}

// Every text file below `dir` ends with a line end, and each line of the files named in
// `patterns` matches its pattern: nothing was cut off half-way. The database file and its
// journals are SQLite's own business, not lines.
void expectWholeLines(const std::string& dir, const std::map<std::string, std::regex>& patterns) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    if (name.find(".sqlite") != std::string::npos) continue;
    const std::string text = readFile(entry.path().string());
    if (!text.empty()) {
      EXPECT_EQ(text.back(), '\n') << name << " ends in a torn line";
    }
    auto p = patterns.find(name);
    if (p == patterns.end()) continue;
    for (const std::string& line : linesOf(text))
      EXPECT_TRUE(std::regex_match(line, p->second)) << name << ": " << line;
  }
}

// A board at address 1 on a pty that answers its probe, every fixed read and every command.
std::optional<Bytes> boardAt1(const Bytes& req) {
  if (req[1] >= 0x40 && req[1] <= 0x47) {
    Bytes reply(23, 0);
    reply[0] = req[0];
    return reply;
  }
  return PlayedBoard::okReply(req);
}

size_t fixedReads(const PlayedBoard& board) {
  size_t n = 0;
  for (const Bytes& r : board.requests()) n += r[1] >= 0x40 && r[1] <= 0x47;
  return n;
}

TOVRIK_SUITE_LABELS(ControllerStop, threads);

class ControllerStop : public ::testing::TestWithParam<int>, protected PlantRig {
 protected:
  ControllerStop() : PlantRig(Redis::kPrivate) {}
  void SetUp() override {
    configure("start-485 = COM1:1\n" + redisSection(2),
              "[kzb:1]\nres43 = 2-,l1_yx_ztw:1u,l1_bj_ztw:1u\nbpqFc = 1:43-30--\n");
    board = std::make_unique<PlayedBoard>(serial.add("COM1"), boardAt1);
  }
  std::unique_ptr<BackgroundProcess> startController() {
    ProcessOptions o = controllerOptions();
    o.timeout = std::chrono::hours(1);
    return PlantRig::startController(o);
  }
  bool httpAnswers() {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(1, 0);
    auto r = c.Get("/gl/health/");
    return r && r->status == 200;
  }
  size_t journalLines() { return countOf(journal(), "\n"); }

  std::unique_ptr<PlayedBoard> board;
};

TEST_P(ControllerStop, EndsCleanlyWhileCommandsArriveAndFreesItsPorts) {
  const int signo = GetParam();
  const std::string signalName = signo == SIGINT ? "SIGINT" : "SIGTERM";
  auto controller = startController();
  ASSERT_TRUE(waitFor([&] { return fixedReads(*board) > 0 && httpAnswers(); }))
      << controller->out();
  ASSERT_TRUE(waitFor([&] {
    return redis().run({"PUBLISH", "gl_ctrl_req", "l1_1,mbpl,3000"}) != "0";
  })) << "nobody listens on gl_ctrl_req";

  // Set-frequency commands keep coming over both ways, each one journalled, until the end.
  std::atomic<bool> sending{true};
  std::thread overHttp([&] {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(1, 0);
    for (int f = 1000; sending; f = f % 4000 + 1001) {
      c.Get("/gl/bpq?gl=l1&sb=1&dz=chg&sdpln=" + std::to_string(f));
      std::this_thread::sleep_for(10ms);
    }
  });
  std::thread overRedis([&] {
    for (int f = 2000; sending; f = f % 4000 + 1001) {
      redis().run({"PUBLISH", "gl_ctrl_req", "l1_1,mbpl," + std::to_string(f)});
      std::this_thread::sleep_for(20ms);
    }
  });
  EXPECT_TRUE(waitFor([&] { return journalLines() >= 6; })) << "the commands did not arrive";
  Ended e = signalAndWait(*controller, signo);
  sending = false;
  overHttp.join();
  overRedis.join();
  expectCleanEnd(e, signalName);

  const std::regex journal(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,l1,1,sdpl,\d+)");
  const std::regex energy(R"(\S+,-?\d+\.\d,-?\d+(,InitedWhenStart)?)");
  expectWholeLines(dir.file("data"), {{"pl.csv", journal}, {"l1-zscnl.csv", energy}});
  expectWholeLines(dir.file("logs"), {});

  // The next controller finds the HTTP port and the serial port free at once.
  board->clear();
  auto next = startController();
  EXPECT_TRUE(waitFor([&] { return fixedReads(*board) > 0 && httpAnswers(); }))
      << next->out() << next->err();
  EXPECT_EQ(next->out().find("启动失败"), std::string::npos) << next->out();
  expectCleanEnd(signalAndWait(*next, SIGTERM), "SIGTERM");
}

INSTANTIATE_TEST_SUITE_P(Signals, ControllerStop, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                           return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

TOVRIK_SUITE_LABELS(SimulatorStop, threads);

// The simulator mode on one end of a socat pair; the test is the master on the other end.
class SimulatorStop : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (socatPath().empty()) GTEST_SKIP() << "socat is not installed (scripts/deps.sh)";
    socat = std::make_unique<SocatPair>(serial.path(), "COM1", "COM2");
  }
  std::unique_ptr<BackgroundProcess> startSimulator() {
    ProcessOptions o;
    o.cwd = work.path();
    o.env["TOVRIK_SERIAL_DIR"] = serial.path();
    o.timeout = std::chrono::hours(1);
    auto sim = std::make_unique<BackgroundProcess>(
        TOVRIK_BINARY, std::vector<std::string>{"-start-kzb=COM2:1"}, o);
    EXPECT_TRUE(sim->waitForOut("启动控制板模拟器")) << sim->out();
    return sim;
  }
  // The probe answered within a generous time.
  bool probeAnswered(SerialPort& master) {
    Bytes probe = probeFrame(1);
    if (master.write(probe.data(), probe.size()).second) return false;
    uint8_t reply[kOkReplySize] = {};
    auto [n, err] = master.read(reply, sizeof reply, 3000ms);
    return !err && n == sizeof reply && reply[0] == 1 && reply[1] == 'O' && reply[2] == 'K';
  }

  SerialDir serial;
  TempDir work;
  std::unique_ptr<SocatPair> socat;
};

TEST_P(SimulatorStop, EndsCleanlyAndFreesItsPort) {
  const int signo = GetParam();
  SerialPort master;
  ASSERT_FALSE(master.open(SerialConfig{"COM1", 9600, 100ms}));
  auto sim = startSimulator();
  ASSERT_TRUE(waitFor([&] { return probeAnswered(master); }));

  expectCleanEnd(signalAndWait(*sim, signo), signo == SIGINT ? "SIGINT" : "SIGTERM");

  // A second simulator opens the port and answers at once.
  auto next = startSimulator();
  EXPECT_EQ(next->out().find("打开串口失败"), std::string::npos) << next->out();
  EXPECT_TRUE(probeAnswered(master)) << next->out();
  expectCleanEnd(signalAndWait(*next, SIGTERM), "SIGTERM");
}

INSTANTIATE_TEST_SUITE_P(Signals, SimulatorStop, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                           return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

TOVRIK_SUITE_LABELS(DemoStop, threads);

// scripts/demo.sh in a process group of its own, running the program these tests run (it
// builds nothing), with its temporary directory in one of ours; Ctrl-C is SIGINT to the
// whole group.
TEST(DemoStop, CtrlCLeavesNoProcessAndNoDirectory) {
  for (const char* tool : {"socat", "redis-server"})
    if (findProgram(tool).empty()) GTEST_SKIP() << tool << " is not installed (scripts/deps.sh)";
  TempDir tmp;
  ProcessOptions o;
  o.env["TMPDIR"] = tmp.path();
  o.env["TOVRIK_BINARY"] = TOVRIK_BINARY;
  o.timeout = std::chrono::hours(1);
  BackgroundProcess demo("/bin/bash", {std::string(TOVRIK_SOURCE_DIR) + "/scripts/demo.sh"}, o);

  ASSERT_TRUE(demo.waitForOut("plant display: http://127.0.0.1:", 60s)) << demo.out() << demo.err();
  // The match points into `out`, so the text must outlive the lambda.
  std::string out;
  std::smatch m;
  ASSERT_TRUE(waitFor([&] {
    out = demo.out();
    return std::regex_search(out, m, std::regex(R"(plant display: http://127\.0\.0\.1:(\d+)/)"));
  }));
  const int port = std::stoi(m[1]);
  ASSERT_TRUE(waitFor([&] {
    httplib::Client c("127.0.0.1", port);
    auto r = c.Get("/gl/health/");
    return r && r->status == 200;
  })) << demo.out();
  std::vector<std::string> dirs;
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path()))
    if (entry.path().filename().string().rfind("tovrik-demo-", 0) == 0)
      dirs.push_back(entry.path());
  ASSERT_EQ(dirs.size(), 1u);

  ::kill(-demo.pid(), SIGINT);
  EXPECT_TRUE(waitFor([&] { return !demo.running(); }, kHungAfter)) << demo.out();
  EXPECT_TRUE(waitFor([&] { return ::kill(-demo.pid(), 0) != 0 && errno == ESRCH; }, kHungAfter))
      << "processes of the demo are left";
  EXPECT_FALSE(std::filesystem::exists(dirs[0])) << dirs[0];
}

}  // namespace
}  // namespace tovrik::test
