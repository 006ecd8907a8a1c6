// The HTTP service beside the polling master, which keeps talking to the simulated board
// over a socat pty pair, with a store of 2,000 keys:
// - requests per second of the live-data route beside the same JSON served as a static page
//   by the same server, and the bus rate meanwhile (the bus allows 4.0 exchanges a second;
//   HTTP clients must not push it below 3.9). The load comes from wrk when it is installed,
//   else from a small loop of keep-alive clients in this process;
// - the time a fresh client waits for the live data while 200 idle connections and 64
//   clients trickling their requests are held open, and while 200 bus commands wait;
// - resident memory while 8 clients send 50 MB chunked bodies, and after.
// All figures are printed side by side at the end. Everything listens on loopback only.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <thread>
#include <vector>

#include "bus/tx485.h"
#include "bus_rig.h"
#include "plant/gl.h"
#include "plant/rtd.h"
#include "platform/text.h"
#include "services/httpd.h"
#include "services/plant_alarms.h"
#include "services/service_counters.h"

namespace tovrik {
namespace {

using bench::onPath;
using bench::spawn;
using Clock = std::chrono::steady_clock;
using bench::BusClock;

// Every figure of the run, printed together when the process ends.
class Figures {
 public:
  ~Figures() {
    if (rows_.empty()) return;
    std::fprintf(stderr, "\n%-64s %12s  %s\n", "figure", "value", "target");
    for (const Row& r : rows_)
      std::fprintf(stderr, "%-64s %12.3f  %s\n", r.name.c_str(), r.value, r.target.c_str());
  }
  void add(const std::string& name, double value, const std::string& target = "") {
    std::lock_guard lock(mu_);
    rows_.push_back({name, value, target});
  }

 private:
  struct Row {
    std::string name;
    double value;
    std::string target;
  };
  std::mutex mu_;
  std::vector<Row> rows_;
};
Figures figures;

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
void fillStore(Rtd& store) {
  for (int i = 0; store.size() < kStoreKeys; ++i) {
    std::string key = sprintf("l%d_x%03d", 2 + i / 100, i % 100);
    switch (i % 4) {
      case 0:
        store.Set(key, static_cast<int32_t>(i * 7 % 1000));
        break;
      case 1:
        store.Set(key, static_cast<int64_t>(1573099200000LL + i));
        break;
      case 2:
        store.Set(key, std::string("2019-11-07T12:00:00+08:00"));
        break;
      default:
        store.Set(key, i % 3 == 0);
    }
  }
}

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
  size_t storeKeys() { return bus_.store().size(); }

 private:
  void setUp() {
    if (!bus_.ready()) return fail(bus_.why());
    bus_.link().setRequestTap(
        [this](Clock::time_point t, std::span<const uint8_t>) { busClock_.record(t); });
    if (!bus_.warmUp()) return fail("the simulator did not answer");
    // A whole pass of the fixed reads, so the keys of every code are in before the fill.
    for (int i = 0; i < 8; ++i) bus_.pollOnce();
    master_ = std::thread([this] {
      while (!stopMaster_) bus_.pollOnce();
    });

    fillStore(bus_.store());
    const std::string home = dir() + "/html";
    std::filesystem::create_directory(home);
    staticJson_ = bus_.store().StringJson();
    std::ofstream(home + "/" + kStaticName, std::ios::binary) << staticJson_;

    httpPort_ = bench::freeLoopbackPort();
    server_.addr = "127.0.0.1:" + std::to_string(httpPort_);
    server_.home = home;
    server_.ctx = kCtx;
    // Clients from the whole loopback range may command, so that many sources can queue
    // bus commands without meeting the connection limit of one address.
    IniFile ini;
    if (ini.loadText("[http]\nauth = 127.0.0.\n")) return fail("allowlist rejected");
    // The polling process's boilers, store and bus behind the routes.
    server_.deps = HttpDeps{.boilers = &bus_.boilers(),
                            .store = &bus_.store(),
                            .link = &bus_.link(),
                            .alarms = &alarms_,
                            .counters = &counters_};
    if (Error err = server_.Listen(ini)) return fail("HTTP server: " + err.text());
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
  ServiceCounters counters_;
  PlantAlarms alarms_{&counters_};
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
  state.counters["store_keys"] = static_cast<double>(rig.storeKeys());
  state.counters["body_bytes"] = static_cast<double>(rig.staticJson().size());
  state.SetLabel(withWrk ? "wrk" : "client loop");
  figures.add(
      std::string("requests/s of ") + (isStatic ? "the same JSON as a static file" : "/gl/rtd"),
      load.requestsPerSecond, isStatic ? "" : ">= 0.5 x the static file");
  figures.add(
      std::string("bus exchanges/s under load of ") + (isStatic ? "the static file" : "/gl/rtd"),
      busRate, ">= 3.9");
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
  figures.add("bus exchanges/s without HTTP load", rig.bus().rate(from, to));
}

void BM_RtdRouteUnderLoad(benchmark::State& state) {
  runLoad(state, false);
}
void BM_StaticJsonUnderLoad(benchmark::State& state) {
  runLoad(state, true);
}

// ---- idle, slow, hostile and busy clients ---------------------------------------------

int connectFrom(const std::string& source, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Has the peer closed `fd`? Data that came is read and kept in `got`.
bool peerClosed(int fd, std::string* got = nullptr) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return true;
    if (got) got->append(buf, static_cast<size_t>(n));
  }
}

struct Latency {
  double p99 = 0, max = 0;
  size_t count = 0, failed = 0;
};

// Fresh connections asking for the live data one after another for `seconds`.
Latency freshGets(int port, int seconds) {
  std::vector<double> times;
  Latency l;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    const auto t0 = Clock::now();
    httplib::Client cli("127.0.0.1", port);
    cli.set_connection_timeout(30, 0);
    cli.set_read_timeout(30, 0);
    auto res = cli.Get("/gl/rtd");
    times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!res || res->status != 200) ++l.failed;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::sort(times.begin(), times.end());
  l.count = times.size();
  if (!times.empty()) {
    size_t rank = (times.size() * 99 + 99) / 100;  // nearest rank
    l.p99 = times[std::min(rank, times.size()) - 1];
    l.max = times.back();
  }
  return l;
}

double statusFigure(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + std::strlen(key), nullptr);
  }
  return -1;
}
double residentMiB() {
  return statusFigure("VmRSS:") / 1024.0;
}

void reportLatency(benchmark::State& state, const std::string& what, const Latency& l) {
  state.counters["p99_ms"] = l.p99 * 1000;
  state.counters["max_ms"] = l.max * 1000;
  state.counters["fresh_gets"] = static_cast<double>(l.count);
  state.counters["failed"] = static_cast<double>(l.failed);
  figures.add("fresh GET /gl/rtd p99 (ms) " + what, l.p99 * 1000, "< 1000");
  if (l.failed > 0) state.SkipWithError((std::to_string(l.failed) + " fresh GETs failed").c_str());
}

void BM_FreshClientBesideIdleAndTricklingClients(benchmark::State& state) {
  debugLog().setSink(nullptr);
  Rig rig;
  if (!rig.ready()) return state.SkipWithError(("set-up failed: " + rig.why()).c_str());
  const int port = rig.httpPort();
  // 200 idle connections and 64 clients sending a byte every 250 ms; whatever the server
  // closes (idle time, request time) is opened again, so all are held for the whole run.
  const std::string slow =
      "GET /gl/rtd HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(400, 'x') + "\r\n\r\n";
  std::atomic<bool> stop{false};
  std::atomic<size_t> reopened{0};
  std::thread holder([&] {
    std::vector<int> idle(200, -1), trickling(64, -1);
    std::vector<size_t> at(trickling.size(), 0);
    while (!stop) {
      for (size_t i = 0; i < idle.size(); ++i) {
        if (idle[i] >= 0 && peerClosed(idle[i])) {
          ::close(idle[i]);
          idle[i] = -1;
          ++reopened;
        }
        if (idle[i] < 0) idle[i] = connectFrom(i < 100 ? "127.0.0.3" : "127.0.0.4", port);
      }
      for (size_t i = 0; i < trickling.size(); ++i) {
        if (trickling[i] >= 0 && peerClosed(trickling[i])) {
          ::close(trickling[i]);
          trickling[i] = -1;
          ++reopened;
        }
        if (trickling[i] < 0) {
          trickling[i] = connectFrom("127.0.0.7", port);
          at[i] = 0;
        }
        if (trickling[i] >= 0) {
          ::send(trickling[i], slow.data() + at[i] % slow.size(), 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          ++at[i];
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    for (int fd : idle)
      if (fd >= 0) ::close(fd);
    for (int fd : trickling)
      if (fd >= 0) ::close(fd);
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Latency l;
  for (auto _ : state) l = freshGets(port, loadSeconds());
  stop = true;
  holder.join();
  state.counters["reopened"] = static_cast<double>(reopened);
  reportLatency(state, "beside 200 idle and 64 trickling clients", l);
}

void BM_FreshClientWhileBusCommandsWait(benchmark::State& state) {
  debugLog().setSink(nullptr);
  Rig rig;
  if (!rig.ready()) return state.SkipWithError(("set-up failed: " + rig.why()).c_str());
  const int port = rig.httpPort();
  // 200 set-frequency commands at once: at two bus slots a second for commands they wait
  // far longer than the run lasts.
  std::vector<int> commands;
  for (int i = 0; i < 200; ++i) {
    int fd = connectFrom(i < 100 ? "127.0.0.3" : "127.0.0.4", port);
    if (fd < 0) continue;
    std::string req = sprintf(
        "GET %s/bpq?gl=l1&sb=1&dz=chg&sdpln=%d HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        kCtx, 1000 + i);
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    commands.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Latency l;
  Clock::time_point from, to;
  for (auto _ : state) {
    from = Clock::now();
    l = freshGets(port, loadSeconds());
    to = Clock::now();
  }
  // Commands answered by now must have been carried out; the rest still wait.
  size_t answered = 0, refused = 0;
  for (int fd : commands) {
    std::string got;
    peerClosed(fd, &got);
    if (got.rfind("HTTP/1.1 200", 0) == 0)
      ++answered;
    else if (!got.empty())
      ++refused;
    ::close(fd);
  }
  state.counters["commands_sent"] = static_cast<double>(commands.size());
  state.counters["commands_answered"] = static_cast<double>(answered);
  state.counters["commands_refused"] = static_cast<double>(refused);
  state.counters["bus_exchanges_per_s"] = rig.bus().rate(from, to);
  reportLatency(state, "while 200 bus commands wait", l);
  figures.add("bus exchanges/s while 200 bus commands wait", rig.bus().rate(from, to), ">= 3.9");
  figures.add("of the 200 commands, carried out during the run", static_cast<double>(answered));
  if (refused > 0) state.SkipWithError((std::to_string(refused) + " commands refused").c_str());
}

// One client sending a chunked body of `total` bytes; true when it was answered 413.
bool floodChunked(int port, size_t total) {
  int fd = connectFrom("127.0.0.1", port);
  if (fd < 0) return false;
  const std::string head =
      "POST /gl/hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'z') + "\r\n";
  std::string answer;
  for (size_t sent = 0; sent < total; sent += 0x10000) {
    if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
  }
  char buf[256];
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) > 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) answer.assign(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer.rfind("HTTP/1.1 413", 0) == 0;
}

void BM_ChunkedBodiesFlood(benchmark::State& state) {
  debugLog().setSink(nullptr);
  Rig rig;
  if (!rig.ready()) return state.SkipWithError(("set-up failed: " + rig.why()).c_str());
  const double idle = residentMiB();
  std::atomic<bool> done{false};
  std::atomic<double> peak{idle};
  std::thread sampler([&] {
    while (!done) {
      double now = residentMiB();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::atomic<int> refused{0};
  for (auto _ : state) {
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i) {
      clients.emplace_back([&] { refused += floodChunked(rig.httpPort(), 50u << 20); });
    }
    for (auto& c : clients) c.join();
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  done = true;
  sampler.join();
  const double after = residentMiB();
  state.counters["rss_idle_mib"] = idle;
  state.counters["rss_peak_mib"] = peak.load();
  state.counters["rss_after_mib"] = after;
  state.counters["refused_413"] = refused.load();
  state.counters["threads"] = statusFigure("Threads:");
  figures.add("resident MiB before 8 clients send 50 MB chunked bodies", idle);
  figures.add("resident MiB at most while they send", peak.load(), "< 64");
  figures.add("resident MiB afterwards", after, "back to the idle figure");
  figures.add("of the 8, refused with 413", refused.load(), "8");
  figures.add("threads of this process (master, simulator, HTTP, Redis)", statusFigure("Threads:"));
}

BENCHMARK(BM_BusWithoutHttpLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RtdRouteUnderLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_StaticJsonUnderLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_FreshClientBesideIdleAndTricklingClients)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_FreshClientWhileBusCommandsWait)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_ChunkedBodiesFlood)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace tovrik
