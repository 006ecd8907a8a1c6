// Requests per second of the live-data route with a store of 2,000 keys, beside the same
// JSON served as a static page by the same server, while the polling master keeps talking
// to the simulated board over a socat pty pair. The bus rate during the load is the figure
// that matters most: the bus allows 4.0 exchanges a second, and HTTP clients must not push
// it below 3.9. The load comes from wrk when it is installed, else from a small loop of
// keep-alive clients in this process. Everything listens on loopback only.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "config.h"
#include "gl.h"
#include "httpd.h"
#include "kzbSimulator.h"
#include "logs.h"
#include "platform/ini.h"
#include "platform/text.h"
#include "rtd.h"
#include "tx485.h"
#include "updata.h"

extern char** environ;

namespace tovrik {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kStoreKeys = 2000;
constexpr double kMinBusRate = 3.9;  // exchanges a second under HTTP load
constexpr int kDefaultLoadSeconds = 10;
constexpr int kLoadConnections = 32;  // a screenful of plant displays and then some
constexpr int kLoopClientThreads = 8;
const char* const kCtx = "/gl";
const char* const kStaticName = "rtd.json";

const char* const kBoiler =
    "[kzb:1]\n"
    "res40 = 1-,l1_glhs_wd:1u,1-,l1_glgs_wd:1u,1-,l1_gls_ll:1u,1-,a:1u,1-,b:1u,1-,c:1u\n"
    "res41 = 1-,l1_lt_yl:1u,1-,l1_lt_wd:1u,1-,d:1u,1-,e:1u,1-,f:1u\n"
    "res42 = 1-,l1_t1:2U,g:2,h:2,i:2,j:2\n"
    "res43 = 15-,l1_yx_ztw:1u,l1_bj_ztw:1u,l1_1_pl:2,l1_2_pl:2,l1_3_pl:2\n"
    "rdoDats = l1_t1\n"
    "bpqFc = 1:43-30-0148-0150,2:43-31-0149-0151,3:47-32-014a-0152\n";

int loadSeconds() {
  const char* env = std::getenv("TOVRIK_HTTP_BENCH_SECONDS");
  int s = env ? std::atoi(env) : 0;
  return s >= 1 && s <= 300 ? s : kDefaultLoadSeconds;
}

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

// Starts a program found on PATH; its standard output goes to `outPath` when one is given.
pid_t spawn(std::vector<std::string> args, const std::string& outPath = {}) {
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

void reap(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

// Fills the store up to kStoreKeys with values of every kind, shaped like the keys of a
// plant of twenty boilers.
void fillStore() {
  for (int i = 0; gl_rtds.size() < kStoreKeys; ++i) {
    std::string key = sprintf("l%d_x%03d", 2 + i / 100, i % 100);
    switch (i % 4) {
      case 0:
        gl_rtds.Set(key, static_cast<int32_t>(i * 7 % 1000));
        break;
      case 1:
        gl_rtds.Set(key, static_cast<int64_t>(1573099200000LL + i));
        break;
      case 2:
        gl_rtds.Set(key, std::string("2019-11-07T12:00:00+08:00"));
        break;
      default:
        gl_rtds.Set(key, i % 3 == 0);
    }
  }
}

// Bus request times seen by the link, so the rate over any window can be taken afterwards.
class BusClock {
 public:
  void record(Clock::time_point t) {
    std::lock_guard lock(mu_);
    times_.push_back(t);
  }
  // Exchanges a second between the first and the last request inside [from, to]; 0 when
  // fewer than two fell in it.
  double rate(Clock::time_point from, Clock::time_point to) const {
    std::lock_guard lock(mu_);
    std::vector<Clock::time_point> in;
    for (auto t : times_)
      if (t >= from && t <= to) in.push_back(t);
    if (in.size() < 2) return 0;
    double span = std::chrono::duration<double>(in.back() - in.front()).count();
    return span > 0 ? static_cast<double>(in.size() - 1) / span : 0;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Clock::time_point> times_;
};

// The simulator on COM2 of a socat pair, the master polling one boiler through COM1 on its
// own thread and publishing to a private redis-server, the store filled to 2,000 keys, its
// dump written as a static page, and an HTTP server on a loopback port.
class Rig {
 public:
  Rig() { setUp(); }

  // Builds the whole rig; on a failure `why()` says what went wrong and `ready()` is false.
  void setUp() {
    char tmpl[] = "/tmp/tovrik-http-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return fail("no temporary directory");
    dir_ = tmpl;
    setenv("TOVRIK_SERIAL_DIR", dir_.c_str(), 1);
    socat_ = spawn({"socat", "pty,raw,echo=0,link=" + dir_ + "/COM1",
                    "pty,raw,echo=0,link=" + dir_ + "/COM2"});
    auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until &&
           !(std::filesystem::exists(dir_ + "/COM1") && std::filesystem::exists(dir_ + "/COM2")))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!std::filesystem::exists(dir_ + "/COM2")) return fail("socat made no pty pair");

    const int redisPort = freeLoopbackPort();
    redis_ = spawn({"redis-server", "--port", std::to_string(redisPort), "--bind", "127.0.0.1",
                    "--save", "", "--appendonly", "no", "--dir", dir_});
    if (redis_ < 0) return fail("redis-server did not start");
    rdsc = std::make_shared<RedisClient>("127.0.0.1:" + std::to_string(redisPort), 1, "");
    auto ready = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < ready && rdsc->command({"PING"}).second)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (rdsc->command({"PING"}).second) return fail("redis-server does not answer");

    sim_ = std::make_unique<KzbSimulator>("COM2", 1);
    simThread_ = std::thread([this] { sim_->Serve(); });
    logTx.setFilepath(dir_ + "/tx.log");
    appCfg.dir4Dat = dir_;
    appCfg.file_pl = dir_ + "/pl.csv";
    IniFile ini;
    if (ini.loadText(kBoiler)) return fail("boiler configuration rejected");
    auto gl = std::make_unique<GuoLu>(1);
    gl->Init(ini, gl_rtds);
    glList.push_back(std::move(gl));
    wk485.setComName("COM1");
    wk485.setRequestTap([this](Clock::time_point t, std::span<const uint8_t>) { bus_.record(t); });
    for (int i = 0; i < 20 && !gl_rtds.Get("l1_glgs_wd"); ++i) wk485.workOnce();
    if (!gl_rtds.Get("l1_glgs_wd")) return fail("the simulator did not answer");
    // A whole pass of the fixed reads, so the keys of every code are in before the fill.
    for (int i = 0; i < 8; ++i) wk485.workOnce();
    master_ = std::thread([this] {
      while (!stopMaster_) wk485.workOnce();
    });

    fillStore();
    home_ = dir_ + "/html";
    std::filesystem::create_directory(home_);
    staticJson_ = gl_rtds.StringJson();
    std::ofstream(home_ + "/" + kStaticName, std::ios::binary) << staticJson_;

    httpPort_ = freeLoopbackPort();
    server_.addr = "127.0.0.1:" + std::to_string(httpPort_);
    server_.home = home_;
    server_.ctx = kCtx;
    if (Error err = server_.Listen(IniFile())) return fail("HTTP server: " + err.text());
    serveThread_ = std::thread([this] { server_.Serve(); });
    ready_ = true;
  }

  ~Rig() {
    server_.Stop();
    if (serveThread_.joinable()) serveThread_.join();
    stopMaster_ = true;
    if (master_.joinable()) master_.join();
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
  const std::string& why() const { return why_; }
  const std::string& dir() const { return dir_; }
  int httpPort() const { return httpPort_; }
  const std::string& staticJson() const { return staticJson_; }
  const BusClock& bus() const { return bus_; }

 private:
  void fail(std::string why) { why_ = std::move(why); }

  std::string dir_, home_, why_, staticJson_;
  pid_t socat_ = -1, redis_ = -1;
  std::unique_ptr<KzbSimulator> sim_;
  std::thread simThread_, master_, serveThread_;
  std::atomic<bool> stopMaster_{false};
  HttpServer server_;
  int httpPort_ = 0;
  BusClock bus_;
  bool ready_ = false;
};

struct LoadResult {
  double requestsPerSecond = 0;
  double failures = 0;  // answers other than 2xx/3xx, and socket errors
  std::string error;    // the load could not be run at all
};

// The number after `label` in wrk's report, or -1.
double wrkFigure(const std::string& report, const std::string& label) {
  size_t at = report.find(label);
  if (at == std::string::npos) return -1;
  return std::strtod(report.c_str() + at + label.size(), nullptr);
}

LoadResult loadWithWrk(const Rig& rig, const std::string& url, int seconds) {
  LoadResult r;
  const std::string out = rig.dir() + "/wrk.out";
  pid_t pid = spawn({"wrk", "-t2", "-c" + std::to_string(kLoadConnections),
                     "-d" + std::to_string(seconds) + "s", url},
                    out);
  if (pid < 0) {
    r.error = "wrk did not start";
    return r;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(out);
  std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  r.requestsPerSecond = wrkFigure(report, "Requests/sec:");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || r.requestsPerSecond < 0) {
    r.error = "wrk failed: " + report;
    return r;
  }
  double non2xx = wrkFigure(report, "Non-2xx or 3xx responses:");
  if (non2xx > 0) r.failures += non2xx;
  size_t sock = report.find("Socket errors:");
  if (sock != std::string::npos) {
    for (const char* kind : {"connect ", "read ", "write ", "timeout "}) {
      size_t at = report.find(kind, sock);
      if (at != std::string::npos)
        r.failures += std::strtod(report.c_str() + at + std::strlen(kind), nullptr);
    }
  }
  return r;
}

LoadResult loadWithClients(const Rig& rig, const std::string& path, int seconds) {
  std::atomic<uint64_t> ok{0}, bad{0};
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  std::vector<std::thread> clients;
  for (int i = 0; i < kLoopClientThreads; ++i) {
    clients.emplace_back([&] {
      httplib::Client cli("127.0.0.1", rig.httpPort());
      cli.set_keep_alive(true);
      cli.set_connection_timeout(5, 0);
      cli.set_read_timeout(5, 0);
      while (Clock::now() < end) {
        auto res = cli.Get(path);
        if (res && res->status == 200 && !res->body.empty())
          ++ok;
        else
          ++bad;
      }
    });
  }
  for (auto& c : clients) c.join();
  LoadResult r;
  r.requestsPerSecond =
      static_cast<double>(ok) / std::chrono::duration<double>(Clock::now() - start).count();
  r.failures = static_cast<double>(bad);
  return r;
}

// One GET before the load: the route must answer 200 with what the benchmark claims to
// measure, or the figure would be about error pages.
std::string checkRoute(const Rig& rig, const std::string& path, bool isStatic) {
  httplib::Client cli("127.0.0.1", rig.httpPort());
  cli.set_read_timeout(5, 0);
  auto res = cli.Get(path);
  if (!res) return "no answer from " + path;
  if (res->status != 200) return path + " answered " + std::to_string(res->status);
  if (isStatic) return res->body == rig.staticJson() ? "" : path + " is not the dump written";
  auto doc = nlohmann::json::parse(res->body, nullptr, false);
  if (!doc.is_object() || doc.size() < kStoreKeys)
    return path + " is not the JSON of a store of " + std::to_string(kStoreKeys) + " keys";
  return "";
}

void runLoad(benchmark::State& state, bool isStatic) {
  debugLog().setSink(nullptr);
  Rig rig;
  if (!rig.ready()) {
    state.SkipWithError(("set-up failed: " + rig.why()).c_str());
    return;
  }
  const std::string path =
      std::string(kCtx) + (isStatic ? std::string("/html/") + kStaticName : "/rtd");
  if (std::string bad = checkRoute(rig, path, isStatic); !bad.empty()) {
    state.SkipWithError(bad.c_str());
    return;
  }
  const int seconds = loadSeconds();
  const bool withWrk = onPath("wrk");
  LoadResult load;
  Clock::time_point from, to;
  for (auto _ : state) {
    from = Clock::now();
    load = withWrk
               ? loadWithWrk(rig, sprintf("http://127.0.0.1:%d%s", rig.httpPort(), path), seconds)
               : loadWithClients(rig, path, seconds);
    to = Clock::now();
  }
  if (!load.error.empty()) {
    state.SkipWithError(load.error.c_str());
    return;
  }
  const double busRate = rig.bus().rate(from, to);
  state.counters["requests_per_s"] = load.requestsPerSecond;
  state.counters["failed_requests"] = load.failures;
  state.counters["bus_exchanges_per_s"] = busRate;
  state.counters["store_keys"] = static_cast<double>(gl_rtds.size());
  state.counters["body_bytes"] = static_cast<double>(rig.staticJson().size());
  state.SetLabel(withWrk ? "wrk" : "client loop");
  std::fprintf(stderr, "%s: %.0f requests/s (%s, %.0f failed), bus %.3f exchanges/s\n",
               path.c_str(), load.requestsPerSecond, withWrk ? "wrk" : "client loop", load.failures,
               busRate);
  if (busRate < kMinBusRate) {
    state.SkipWithError(
        sprintf("bus rate %.3f/s under HTTP load is below %.1f/s", busRate, kMinBusRate).c_str());
  }
}

// The bus alone in the same rig, as the yardstick for the two loaded runs.
void BM_BusWithoutHttpLoad(benchmark::State& state) {
  debugLog().setSink(nullptr);
  Rig rig;
  if (!rig.ready()) {
    state.SkipWithError(("set-up failed: " + rig.why()).c_str());
    return;
  }
  Clock::time_point from, to;
  for (auto _ : state) {
    from = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(loadSeconds()));
    to = Clock::now();
  }
  state.counters["bus_exchanges_per_s"] = rig.bus().rate(from, to);
}

void BM_RtdRouteUnderLoad(benchmark::State& state) {
  runLoad(state, false);
}
void BM_StaticJsonUnderLoad(benchmark::State& state) {
  runLoad(state, true);
}

BENCHMARK(BM_BusWithoutHttpLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RtdRouteUnderLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_StaticJsonUnderLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace tovrik
