// Requests per second of the live-data route with a store of 2,000 keys, beside the same
// JSON served as a static page by the same server, while the polling master keeps talking
// to the simulated board over a socat pty pair. The bus rate during the load is the figure
// that matters most: the bus allows 4.0 exchanges a second, and HTTP clients must not push
// it below 3.9. The load comes from wrk when it is installed, else from a small loop of
// keep-alive clients in this process. Everything listens on loopback only.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <thread>
#include <vector>

#include "bus_rig.h"
#include "httpd.h"
#include "platform/text.h"

namespace tovrik {
namespace {

using bench::onPath;
using bench::spawn;
using Clock = std::chrono::steady_clock;

constexpr size_t kStoreKeys = 2000;
constexpr double kMinBusRate = 3.9;  // exchanges a second under HTTP load
constexpr int kDefaultLoadSeconds = 10;
constexpr int kLoadConnections = 32;  // a screenful of plant displays and then some
constexpr int kLoopClientThreads = 8;
const char* const kCtx = "/gl";
const char* const kStaticName = "rtd.json";

int loadSeconds() {
  const char* env = std::getenv("TOVRIK_HTTP_BENCH_SECONDS");
  int s = env ? std::atoi(env) : 0;
  return s >= 1 && s <= 300 ? s : kDefaultLoadSeconds;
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
  ~Rig() {
    server_.Stop();
    if (serveThread_.joinable()) serveThread_.join();
    stopMaster_ = true;
    if (master_.joinable()) master_.join();
  }

  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }
  const std::string& dir() const { return bus_.dir(); }
  int httpPort() const { return httpPort_; }
  const std::string& staticJson() const { return staticJson_; }
  const BusClock& bus() const { return busClock_; }

 private:
  void setUp() {
    if (!bus_.ready()) return fail(bus_.why());
    wk485.setRequestTap(
        [this](Clock::time_point t, std::span<const uint8_t>) { busClock_.record(t); });
    if (!bus_.warmUp()) return fail("the simulator did not answer");
    // A whole pass of the fixed reads, so the keys of every code are in before the fill.
    for (int i = 0; i < 8; ++i) workOnce(glList);
    master_ = std::thread([this] {
      while (!stopMaster_) workOnce(glList);
    });

    fillStore();
    const std::string home = dir() + "/html";
    std::filesystem::create_directory(home);
    staticJson_ = gl_rtds.StringJson();
    std::ofstream(home + "/" + kStaticName, std::ios::binary) << staticJson_;

    httpPort_ = bench::freeLoopbackPort();
    server_.addr = "127.0.0.1:" + std::to_string(httpPort_);
    server_.home = home;
    server_.ctx = kCtx;
    if (Error err = server_.Listen(IniFile())) return fail("HTTP server: " + err.text());
    serveThread_ = std::thread([this] { server_.Serve(); });
    ready_ = true;
  }
  void fail(std::string why) { why_ = std::move(why); }

  // Declared first: the bus outlives the master thread and the server that use it.
  bench::BusRig bus_{true};
  BusClock busClock_;
  std::string why_, staticJson_;
  std::thread master_, serveThread_;
  std::atomic<bool> stopMaster_{false};
  HttpServer server_;
  int httpPort_ = 0;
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
