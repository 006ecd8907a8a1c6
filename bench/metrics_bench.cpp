// The metrics route beside the polling master:
// - the bus rate while /gl/metrics is scraped every second (the bus allows 4.0 exchanges a
//   second; scraping must not push it below 0.975 of that), the master polling the simulated
//   board over a socat pty pair and publishing to a private redis-server;
// - the CPU time of one exposition of a plant of nine boilers, each with eight inverters and
//   a fixed read's worth of values per code (target: at most 1 ms).
// Everything listens on loopback only.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "app/modes.h"
#include "bus/tx485.h"
#include "bus_rig.h"
#include "plant/gl.h"
#include "plant/rtd.h"
#include "platform/text.h"
#include "services/httpd.h"
#include "services/metrics_exposition.h"
#include "services/plant_alarms.h"
#include "services/service_counters.h"

namespace tovrik {
namespace {

using Clock = std::chrono::steady_clock;
using bench::BusClock;

constexpr double kBusLimit = 4.0;  // exchanges a second: one per 250 ms
constexpr double kMinBusShare = 0.975;
constexpr double kMaxScrapeCpuMs = 1.0;
constexpr int kDefaultScrapeSeconds = 30;
constexpr int kBoilers = 9;
constexpr int kInvertersPerBoiler = 8;
constexpr int kValuesPerCode = 10;

int scrapeSeconds() {
  const char* env = std::getenv("TOVRIK_METRICS_BENCH_SECONDS");
  int s = env ? std::atoi(env) : 0;
  return s >= 5 && s <= 600 ? s : kDefaultScrapeSeconds;
}

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The metrics of a polling process: its boilers, store, bus, counters and alarms.
MetricsSources sourcesOf(bench::BusRig& rig, const ServiceCounters& counters,
                         const PlantAlarms& alarms) {
  MetricsSources s;
  s.boilers = &rig.boilers();
  s.store = &rig.store();
  s.link = &rig.link();
  s.services = &counters;
  s.alarms = &alarms;
  s.version = kVersion;
  return s;
}

void BM_BusWhileMetricsScrapedEverySecond(benchmark::State& state) {
  bench::BusRig rig(true);
  if (!rig.ready()) return state.SkipWithError(rig.why().c_str());
  BusClock bus;
  rig.link().setRequestTap(
      [&bus](Clock::time_point t, std::span<const uint8_t>) { bus.record(t); });
  if (!rig.warmUp()) return state.SkipWithError("the simulator did not answer");
  std::atomic<bool> stop{false};
  std::thread master([&] {
    while (!stop) rig.pollOnce();
  });
  ServiceCounters counters;
  PlantAlarms alarms(&counters);
  HttpServer server;
  server.deps.metrics = [&] { return MetricsText(sourcesOf(rig, counters, alarms)); };
  const int port = bench::freeLoopbackPort();
  server.addr = "127.0.0.1:" + std::to_string(port);
  server.home = rig.dir();
  server.ctx = "/gl";
  IniFile ini;
  std::thread serving;
  std::string failure;
  if (Error err = server.Listen(ini)) {
    failure = "HTTP server: " + err.text();
  } else {
    serving = std::thread([&] { server.Serve(); });
  }

  double rate = 0;
  int scrapes = 0, bad = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    if (!failure.empty()) break;
    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(5, 0);
    const auto from = Clock::now();
    const auto end = from + std::chrono::seconds(scrapeSeconds());
    for (auto next = from; next < end; next += std::chrono::seconds(1)) {
      std::this_thread::sleep_until(next);
      auto res = cli.Get("/gl/metrics");
      if (res && res->status == 200 &&
          res->body.find("tovrik_board_up{gl=\"l1\"} 1") != std::string::npos) {
        ++scrapes;
        bytes = res->body.size();
      } else {
        ++bad;
      }
    }
    rate = bus.rate(from, Clock::now());
  }

  server.Stop();
  if (serving.joinable()) serving.join();
  stop = true;
  master.join();
  rig.link().setRequestTap({});
  if (!failure.empty()) return state.SkipWithError(failure.c_str());

  state.counters["bus_exchanges_per_s"] = rate;
  state.counters["scrapes"] = scrapes;
  state.counters["failed_scrapes"] = bad;
  std::fprintf(stderr,
               "bus %.3f exchanges/s (%.4f of %.1f, target >= %.3f) while /gl/metrics was "
               "scraped every second: %d scrapes of %zu bytes, %d failed\n",
               rate, rate / kBusLimit, kBusLimit, kMinBusShare, scrapes, bytes, bad);
  if (rate < kMinBusShare * kBusLimit || bad > 0 || scrapes == 0)
    state.SkipWithError(
        sprintf("bus rate %.3f/s or scrapes (%d bad) miss the figure", rate, bad).c_str());
}

// Nine boilers built by hand (no bus): eight inverters each, the values of eight fixed-read
// codes, power and energy in the store, every board up with fresh replies.
struct NinePlant {
  Rtd store;
  BoilerList boilers;
  NinePlant() {
    const int64_t nowMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(systemNow().time_since_epoch())
            .count();
    for (int b = 1; b <= kBoilers; ++b) {
      auto gl = std::make_unique<GuoLu>(static_cast<uint8_t>(b));
      gl->config().SetCode("l" + std::to_string(b));
      // Inverters "1".."8", configured as a section lists them.
      std::string bpqFc;
      for (int i = 0; i < kInvertersPerBoiler; ++i) bpqFc += std::to_string(i + 1) + ":---,";
      IniFile ini;
      if (ini.loadText(sprintf("[kzb:%d]\nbpqFc = %s\n", b, bpqFc))) std::abort();
      gl->config().Load(ini);
      for (int i = 0; i < kInvertersPerBoiler; ++i) {
        Bpq* bpq = gl->GetBpq(std::to_string(i + 1));
        bpq->sdpl = 3500 + i;
        bpq->sxpl = 5000;
        bpq->xxpl = 1000;
        bpq->yxztw_running = i % 2 == 0;
        store.Set(gl->code() + "_" + std::to_string(i + 1) + "_pl", int32_t{3400 + i});
      }
      for (int fc = 0; fc < kFixReadCodes; ++fc) {
        gl->poll().GoodReply(static_cast<uint8_t>(kFcFixRead + fc), nowMs - 250 * fc);
        store.Set(sprintf("%s_f%02x_rtime", gl->code(), 0x40 + fc),
                  std::string("2019-11-07T12:00:00+08:00"));
        store.Set(sprintf("%s_f%02x_res", gl->code(), 0x40 + fc), std::string(46, '1'));
        for (int v = 0; v < kValuesPerCode; ++v)
          store.Set(sprintf("%s_v%02x_%d", gl->code(), 0x40 + fc, v), int32_t{fc * 100 + v});
      }
      store.Set(gl->code() + "_glgs_wd", int32_t{850});
      store.Set(gl->code() + "_glhs_wd", int32_t{600});
      store.Set(gl->code() + "_sc_gl", int64_t{2800});
      gl->energy().Seed(1.5e9, WallTime{});
      boilers.push_back(std::move(gl));
    }
  }
};

void BM_ScrapeOfNineBoilers(benchmark::State& state) {
  NinePlant plant;
  // The counters a day of service leaves behind.
  ServiceCounters counters;
  PlantAlarms alarms(&counters);
  Tx485Server link;
  for (int i = 0; i < 40; ++i) counters.HttpReply(i % 2 ? "/rtd" : "/metrics", 200);
  counters.Command("http", "sdpl", "ok");
  MetricsSources src;
  src.boilers = &plant.boilers;
  src.store = &plant.store;
  src.link = &link;
  src.services = &counters;
  src.alarms = &alarms;
  src.version = kVersion;

  size_t bytes = 0;
  int n = 0;
  const double cpu0 = threadCpuSeconds();
  for (auto _ : state) {
    std::string text = MetricsText(src);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
    ++n;
  }
  const double cpuMs = (threadCpuSeconds() - cpu0) * 1000 / n;
  state.counters["cpu_ms_per_scrape"] = cpuMs;
  state.counters["bytes"] = static_cast<double>(bytes);
  std::fprintf(stderr, "one exposition of %d boilers: %.3f ms CPU (target <= %.1f), %zu bytes\n",
               kBoilers, cpuMs, kMaxScrapeCpuMs, bytes);
  if (cpuMs > kMaxScrapeCpuMs)
    state.SkipWithError(sprintf("%.3f ms of CPU per scrape", cpuMs).c_str());
}

BENCHMARK(BM_ScrapeOfNineBoilers)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BusWhileMetricsScrapedEverySecond)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace tovrik
