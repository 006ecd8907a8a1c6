// What the bus benchmarks share: the simulated board of boiler 1 on COM2 of a socat pty pair;
// for the master, its link on COM1 with the boiler built as the controller builds it, its
// store, and a Redis client on a private redis-server (or on a loopback port nobody serves,
// for Redis down).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bus/tx485.h"
#include "plant/gl.h"
#include "plant/redis_publish.h"
#include "plant/rtd.h"
#include "plant/tx485_master.h"
#include "platform/ini.h"
#include "platform/logs.h"
#include "platform/redis_client.h"
#include "services/historian.h"
#include "tools/kzbSimulator.h"

extern char** environ;

namespace tovrik::bench {

// Reply headers that decode the simulator's pattern into a boiler's worth of keys.
inline const char* const kBoiler =
    "[kzb:1]\n"
    "res40 = 1-,l1_glhs_wd:1u,1-,l1_glgs_wd:1u,1-,l1_gls_ll:1u,1-,a:1u,1-,b:1u,1-,c:1u\n"
    "res41 = 1-,l1_lt_yl:1u,1-,l1_lt_wd:1u,1-,d:1u,1-,e:1u,1-,f:1u\n"
    "res42 = 1-,l1_t1:2U,g:2,h:2,i:2,j:2\n"
    "res43 = 15-,l1_yx_ztw:1u,l1_bj_ztw:1u,l1_1_pl:2,l1_2_pl:2,l1_3_pl:2\n"
    "rdoDats = l1_t1\n"
    "bpqFc = 1:43-30-0148-0150,2:43-31-0149-0151,3:47-32-014a-0152\n";

inline int freeLoopbackPort() {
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

// Starts a program found on PATH; its standard output goes to `outPath` when one is given.
inline pid_t spawn(std::vector<std::string> args, const std::string& outPath = {}) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!outPath.empty())
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

inline void reap(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

inline bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

// A private serial directory (made the process's) with COM1 and COM2 joined by socat, the
// simulated board 1 serving COM2; all of it gone again with the object.
class SimulatedLine {
 public:
  using Clock = std::chrono::steady_clock;

  SimulatedLine() {
    char tmpl[] = "/tmp/tovrik-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
      why_ = "no temporary directory";
      return;
    }
    dir_ = tmpl;
    setenv("TOVRIK_SERIAL_DIR", dir_.c_str(), 1);
    socat_ = spawn({"socat", "pty,raw,echo=0,link=" + dir_ + "/COM1",
                    "pty,raw,echo=0,link=" + dir_ + "/COM2"});
    auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until &&
           !(std::filesystem::exists(dir_ + "/COM1") && std::filesystem::exists(dir_ + "/COM2")))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!std::filesystem::exists(dir_ + "/COM2")) {
      why_ = "socat made no pty pair";
      return;
    }
    sim_ = std::make_unique<KzbSimulator>("COM2", 1);
    simThread_ = std::thread([this] { sim_->Serve(); });
  }
  ~SimulatedLine() {
    if (sim_) sim_->Stop();
    if (simThread_.joinable()) simThread_.join();
    reap(socat_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  SimulatedLine(const SimulatedLine&) = delete;
  SimulatedLine& operator=(const SimulatedLine&) = delete;

  bool ready() const { return sim_ != nullptr; }
  const std::string& why() const { return why_; }  // what failed when not ready
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_, why_;
  pid_t socat_ = -1;
  std::unique_ptr<KzbSimulator> sim_;
  std::thread simThread_;
};

class BusRig {
 public:
  using Clock = std::chrono::steady_clock;

  // The boiler's good fixed reads go to `history` when one is given.
  explicit BusRig(bool redisUp, Historian* history = nullptr) { setUp(redisUp, history); }
  ~BusRig() {
    link_.setRequestTap({});
    link_.Close();
    boilers_.clear();
    client_.reset();
    reap(redis_);
  }
  BusRig(const BusRig&) = delete;
  BusRig& operator=(const BusRig&) = delete;

  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }  // what failed when not ready
  const std::string& dir() const { return line_.dir(); }
  Tx485Server& link() { return link_; }
  Rtd& store() { return store_; }
  const BoilerList& boilers() const { return boilers_; }

  // One polling pass, as the master makes it.
  void pollOnce() { workOnce(boilers_); }
  // Polls until the simulator's values are in the store; false when it never answered.
  bool warmUp() {
    for (int i = 0; i < 20 && !store_.Get("l1_glgs_wd"); ++i) pollOnce();
    return store_.Get("l1_glgs_wd").has_value();
  }

 private:
  void setUp(bool redisUp, Historian* history) {
    if (!line_.ready()) return fail(line_.why());
    const std::string& dir = line_.dir();
    const int port = freeLoopbackPort();
    if (redisUp) {
      redis_ = spawn({"redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1",
                      "--save", "", "--appendonly", "no", "--dir", dir});
      if (redis_ < 0) return fail("redis-server did not start");
    }
    client_ = std::make_shared<RedisClient>("127.0.0.1:" + std::to_string(port), 1, "");
    if (redisUp) {
      auto ready = Clock::now() + std::chrono::seconds(10);
      while (Clock::now() < ready && client_->command({"PING"}).second)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (client_->command({"PING"}).second) return fail("redis-server does not answer");
    }

    logTx.setFilepath(dir + "/tx.log");
    IniFile ini;
    if (ini.loadText(kBoiler)) return fail("boiler configuration rejected");
    GlDeps d;
    d.link = &link_;
    d.pollLink = &link_.polling();
    d.store = &store_;
    d.errtimes = &errtimes_;
    d.dir4Dat = dir;
    d.filePl = dir + "/pl.csv";
    d.redis = &publisher_;
    d.changed = &changed_;
    d.txLog = &logTx;
    d.boilers = &boilers_;
    d.history = history;
    auto gl = std::make_unique<GuoLu>(1, d);
    gl->Init(ini);
    boilers_.push_back(std::move(gl));
    link_.setComName("COM1");
    ready_ = true;
  }
  void fail(std::string why) { why_ = std::move(why); }

  SimulatedLine line_;
  std::string why_;
  pid_t redis_ = -1;
  bool ready_ = false;
  // What the controller's composition root would hold for one boiler.
  Tx485Server link_;
  Rtd store_;
  ErrTimesMap errtimes_;
  std::shared_ptr<RedisClient> client_;
  RedisPublisher publisher_{[this] { return client_; }};
  ChangedPlMap changed_;
  BoilerList boilers_;
};

// Bus request times seen by the link, so the rate over any window can be taken afterwards.
class BusClock {
 public:
  void record(std::chrono::steady_clock::time_point t) {
    std::lock_guard lock(mu_);
    times_.push_back(t);
  }
  // Exchanges a second between the first and the last request inside [from, to]; 0 when
  // fewer than two fell in it.
  double rate(std::chrono::steady_clock::time_point from,
              std::chrono::steady_clock::time_point to) const {
    std::lock_guard lock(mu_);
    std::vector<std::chrono::steady_clock::time_point> in;
    for (auto t : times_)
      if (t >= from && t <= to) in.push_back(t);
    if (in.size() < 2) return 0;
    double span = std::chrono::duration<double>(in.back() - in.front()).count();
    return span > 0 ? static_cast<double>(in.size() - 1) / span : 0;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

}  // namespace tovrik::bench
