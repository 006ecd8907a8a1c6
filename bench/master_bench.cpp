// Exchanges per second of the polling master (workOnce over one boiler, values published to
// Redis) against the simulated board over a socat pty pair, with Redis up and with Redis
// gone. The bus allows 4.0 a second; publishing must not take a visible share of it, and an
// absent Redis must cost next to nothing.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "config.h"
#include "gl.h"
#include "kzbSimulator.h"
#include "logs.h"
#include "rtd.h"
#include "tx485.h"
#include "updata.h"

extern char** environ;

namespace tovrik {
namespace {

using Clock = std::chrono::steady_clock;

const char* const kBoiler =
    "[kzb:1]\n"
    "res40 = 1-,l1_glhs_wd:1u,1-,l1_glgs_wd:1u,1-,l1_gls_ll:1u,1-,a:1u,1-,b:1u,1-,c:1u\n"
    "res41 = 1-,l1_lt_yl:1u,1-,l1_lt_wd:1u,1-,d:1u,1-,e:1u,1-,f:1u\n"
    "res42 = 1-,l1_t1:2U,g:2,h:2,i:2,j:2\n"
    "res43 = 15-,l1_yx_ztw:1u,l1_bj_ztw:1u,l1_1_pl:2,l1_2_pl:2,l1_3_pl:2\n"
    "rdoDats = l1_t1\n"
    "bpqFc = 1:43-30-0148-0150,2:43-31-0149-0151,3:47-32-014a-0152\n";

int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

pid_t spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

void reap(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// The simulator on COM2 of a socat pair, the master's link on COM1, one boiler in glList,
// and the process's Redis client on a private redis-server (or on a port nobody serves).
class Rig {
 public:
  explicit Rig(bool redisUp) {
    char tmpl[] = "/tmp/tovrik-master-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    setenv("TOVRIK_SERIAL_DIR", dir_.c_str(), 1);
    socat_ = spawn({"socat", "pty,raw,echo=0,link=" + dir_ + "/COM1",
                    "pty,raw,echo=0,link=" + dir_ + "/COM2"});
    auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until &&
           !(std::filesystem::exists(dir_ + "/COM1") && std::filesystem::exists(dir_ + "/COM2")))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!std::filesystem::exists(dir_ + "/COM1")) return;

    const int port = freeLoopbackPort();
    if (redisUp) {
      redis_ = spawn({"redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1",
                      "--save", "", "--appendonly", "no", "--dir", dir_});
      if (redis_ < 0) return;
    }
    rdsc = std::make_shared<RedisClient>("127.0.0.1:" + std::to_string(port), 1, "");
    if (redisUp) {
      auto ready = Clock::now() + std::chrono::seconds(10);
      while (Clock::now() < ready && rdsc->command({"PING"}).second)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (rdsc->command({"PING"}).second) return;
    }

    sim_ = std::make_unique<KzbSimulator>("COM2", 1);
    simThread_ = std::thread([this] { sim_->Serve(); });
    logTx.setFilepath(dir_ + "/tx.log");
    appCfg.dir4Dat = dir_;
    appCfg.file_pl = dir_ + "/pl.csv";
    IniFile ini;
    if (ini.loadText(kBoiler)) return;
    auto gl = std::make_unique<GuoLu>(1);
    gl->Init(ini, gl_rtds);
    glList.push_back(std::move(gl));
    wk485.setComName("COM1");
    ready_ = true;
  }
  ~Rig() {
    wk485.setRequestTap({});
    wk485.Close();
    glList.clear();
    if (sim_) sim_->Stop();
    if (simThread_.joinable()) simThread_.join();
    rdsc.reset();
    reap(redis_);
    reap(socat_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool ready() const { return ready_; }

 private:
  std::string dir_;
  pid_t socat_ = -1, redis_ = -1;
  std::unique_ptr<KzbSimulator> sim_;
  std::thread simThread_;
  bool ready_ = false;
};

void runMaster(benchmark::State& state, bool redisUp) {
  debugLog().setSink(nullptr);
  Rig rig(redisUp);
  if (!rig.ready()) {
    state.SkipWithError("could not set up socat, redis-server or the boiler");
    return;
  }
  // Warm up until the simulator answers a whole pass.
  std::atomic<uint64_t> exchanges{0};
  wk485.setRequestTap([&](Clock::time_point, std::span<const uint8_t>) { ++exchanges; });
  for (int i = 0; i < 20 && !gl_rtds.Get("l1_glgs_wd"); ++i) wk485.workOnce();
  if (!gl_rtds.Get("l1_glgs_wd")) {
    state.SkipWithError("the simulator did not answer");
    return;
  }
  const uint64_t before = exchanges;
  const auto t0 = Clock::now();
  for (auto _ : state) wk485.workOnce();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  state.counters["exchanges_per_s"] = static_cast<double>(exchanges - before) / seconds;
}

void BM_MasterRedisUp(benchmark::State& state) {
  runMaster(state, true);
}
void BM_MasterRedisDown(benchmark::State& state) {
  runMaster(state, false);
}
BENCHMARK(BM_MasterRedisUp)->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MasterRedisDown)->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tovrik
