// The historian's figures. Ingest: what handing a fixed read's values to the historian costs
// the polling task, the bus rate with the historian on (4.0 exchanges a second allowed), and
// the writer's own CPU for one boiler. Query: 24 h and 30 days of 6 series on a database
// holding a simulated year of one boiler, written with a manual clock. Size: the file per
// boiler per year with the default retention, printed.
//
// The year takes minutes to write; TOVRIK_HISTORY_BENCH_DAYS makes it shorter, and
// TOVRIK_HISTORY_BENCH_DB keeps the file to be used again.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <span>
#include <thread>

#include "bus_rig.h"
#include "services/historian.h"
#include "services/history_query.h"
#include "services/history_store.h"

namespace tovrik {
namespace {

using Clock = std::chrono::steady_clock;

// One boiler: about 65 numeric values, each read every 4 s (eight fixed-read codes in turn
// at about two fixed reads a second).
constexpr int64_t kReadEvery = 4;
constexpr int64_t kStart = 1704067200;  // 2024-01-01 00:00 UTC

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A deterministic boiler: temperatures and pressures that follow the day with a little
// jitter of the last digit, status words and settings that change a few times a day, the
// inverters' frequencies trembling around their settings, and the energy total growing.
class SimulatedBoiler {
 public:
  SimulatedBoiler() {
    auto add = [&](const std::string& key, int kind, int64_t base, int64_t swing) {
      values_.push_back({key, kind, base, swing, base});
    };
    for (int i = 0; i < 20; ++i) add("l1_wd" + std::to_string(i), 0, 600 + 20 * i, 50);
    for (int i = 0; i < 10; ++i) add("l1_yl" + std::to_string(i), 0, 300 + 10 * i, 20);
    for (int i = 0; i < 15; ++i) add("l1_zt" + std::to_string(i), 1, i % 3, 0);
    for (int i = 0; i < 4; ++i)
      for (const char* s : {"_sdpl", "_sxpl", "_xxpl"})
        add("l1_p" + std::to_string(i) + s, 1, 4000, 0);
    for (int i = 0; i < 7; ++i) add("l1_p" + std::to_string(i) + "_pl", 2, 4000, 1);
    add("l1_zsc_nl_kj", 3, 0, 0);
  }
  size_t size() const { return values_.size(); }

  // The reads at `t` of every value due then (each value read every kReadEvery seconds, the
  // values spread over that time).
  void readsAt(int64_t t, std::vector<HistorySample>& out) {
    for (size_t i = 0; i < values_.size(); ++i) {
      if ((t + static_cast<int64_t>(i)) % kReadEvery != 0) continue;
      Value& v = values_[i];
      switch (v.kind) {
        case 0: {  // follows the day, the last digit trembling at one read in five
          const double day = std::sin(2 * M_PI * static_cast<double>(t % 86400) / 86400 + i);
          v.now = v.base + std::llround(v.swing * day) + (next() % 5 == 0 ? next() % 3 - 1 : 0);
          break;
        }
        case 1:  // a few changes a day
          if (next() % 4000 == 0) v.now = v.base + next() % 3;
          break;
        case 2:  // around its setting, trembling at every other read
          if (next() % 2 == 0) v.now = v.base + next() % 3 - 1;
          break;
        case 3:  // the energy total: about 1.2 MW
          v.now += 1200 * kReadEvery;
          break;
      }
      out.push_back({v.key, t, v.now});
    }
  }

 private:
  struct Value {
    std::string key;
    int kind;
    int64_t base, swing, now;
  };
  int64_t next() {
    seed_ ^= seed_ << 13;
    seed_ ^= seed_ >> 7;
    seed_ ^= seed_ << 17;
    return static_cast<int64_t>(seed_ >> 1);
  }
  std::vector<Value> values_;
  uint64_t seed_ = 0x9E3779B97F4A7C15ull;
};

std::string tempDir() {
  char name[] = "/tmp/tovrik-history-bench-XXXXXX";
  return mkdtemp(name) ? name : "/tmp";
}

long long fileBytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// ---- ingest ------------------------------------------------------------------------------

// The polling task's part: one fixed read's values (about nine) handed over, while the
// historian's task writes them.
void BM_RecordOneFixedRead(benchmark::State& state) {
  HistorianSettings settings;
  settings.file = tempDir() + "/history.sqlite";
  Historian historian(settings, systemNow, [](const std::string&) {});
  historian.Open();
  std::jthread writer([&](std::stop_token stop) { historian.Run(stop); });
  SimulatedBoiler boiler;
  int64_t t = kStart;
  std::vector<HistorySample> read;
  for (auto _ : state) {
    read.clear();
    boiler.readsAt(t++, read);  // the reads of one second: about sixteen values
    read.resize(std::min<size_t>(read.size(), 9));
    historian.Record(read);
  }
  writer.request_stop();
  writer.join();
  state.counters["dropped"] = static_cast<double>(historian.dropped());
}
BENCHMARK(BM_RecordOneFixedRead);

// The writer's CPU for one boiler: a simulated hour written as the task writes it, one batch
// a second, in a share of one core of real time.
void BM_WriterCpuOneBoiler(benchmark::State& state) {
  const std::string path = tempDir() + "/history.sqlite";
  HistoryWriter writer;
  if (Error err = writer.open(path)) {
    state.SkipWithError(err.text().c_str());
    return;
  }
  SimulatedBoiler boiler;
  int64_t t = kStart;
  std::vector<HistorySample> batch;
  double cpu = 0, simulated = 0;
  for (auto _ : state) {
    const double c0 = threadCpuSeconds();
    for (int s = 0; s < 3600; ++s, ++t) {
      batch.clear();
      boiler.readsAt(t, batch);
      if (Error err = writer.write(batch)) state.SkipWithError(err.text().c_str());
    }
    cpu += threadCpuSeconds() - c0;
    simulated += 3600;
  }
  state.counters["cpu_percent_of_one_core"] = cpu / simulated * 100;
}
BENCHMARK(BM_WriterCpuOneBoiler)->Iterations(2)->Unit(benchmark::kMillisecond);

// The bus with the historian on: the master over one boiler against the simulated board, its
// fixed reads' values going to a historian whose task writes them.
void BM_MasterHistorianOn(benchmark::State& state) {
  debugLog().setSink(nullptr);
  HistorianSettings settings;
  settings.file = tempDir() + "/history.sqlite";
  Historian historian(settings, systemNow, [](const std::string&) {});
  historian.Open();
  std::jthread writer([&](std::stop_token stop) { historian.Run(stop); });
  {
    bench::BusRig rig(true, &historian);
    if (!rig.ready()) {
      state.SkipWithError(("set-up failed: " + rig.why()).c_str());
      return;
    }
    std::atomic<uint64_t> exchanges{0};
    rig.link().setRequestTap([&](Clock::time_point, std::span<const uint8_t>) { ++exchanges; });
    if (!rig.warmUp()) {
      state.SkipWithError("the simulator did not answer");
      return;
    }
    const uint64_t before = exchanges;
    const auto t0 = Clock::now();
    for (auto _ : state) rig.pollOnce();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["exchanges_per_s"] = static_cast<double>(exchanges - before) / seconds;
  }
  writer.request_stop();
  writer.join();
  state.counters["samples_written"] = static_cast<double>(historian.written());
}
BENCHMARK(BM_MasterHistorianOn)->Iterations(60)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- a year of one boiler ------------------------------------------------------------------

struct Year {
  std::string path;
  int64_t end = 0;  // the manual clock at the end of the year
  bool ok = false;
};

// Writes the year once: an hour of reads a batch, pruned once a simulated day, as the
// historian prunes with the default retention.
const Year& year() {
  static Year y = [] {
    Year out;
    const char* days = std::getenv("TOVRIK_HISTORY_BENCH_DAYS");
    const int64_t n = days ? std::atoll(days) : 365;
    const char* keep = std::getenv("TOVRIK_HISTORY_BENCH_DB");
    out.path = keep ? keep : tempDir() + "/history.sqlite";
    out.end = kStart + n * 86400;
    HistoryWriter writer;
    if (Error err = writer.open(out.path)) {
      std::fprintf(stderr, "open %s: %s\n", out.path.c_str(), err.text().c_str());
      return out;
    }
    {
      // Written by an earlier run? (The probe ends before the writing starts: a reader left
      // open would hold every checkpoint back.)
      SqliteDb probe;
      probe.openReadOnly(out.path);
      SqliteStatement done = probe.prepare("SELECT max(t) FROM raw");
      if (done.step() == SqliteStatement::Step::kRow && done.int64(0) >= out.end - 60) {
        out.ok = true;
        return out;
      }
    }
    SimulatedBoiler boiler;
    std::vector<HistorySample> batch;
    const auto t0 = Clock::now();
    const double cpu0 = threadCpuSeconds();
    for (int64_t t = kStart; t < out.end;) {
      batch.clear();
      for (int s = 0; s < 3600; ++s, ++t) boiler.readsAt(t, batch);
      if (Error err = writer.write(batch)) {
        std::fprintf(stderr, "write: %s\n", err.text().c_str());
        return out;
      }
      if ((t - kStart) % 86400 == 0) writer.prune(t);
    }
    writer.close();
    SqliteDb db;
    db.open(out.path);
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    std::fprintf(stderr, "wrote %lld days of one boiler (%zu values) in %.0f s (%.0f s of CPU)\n",
                 static_cast<long long>(n), boiler.size(),
                 std::chrono::duration<double>(Clock::now() - t0).count(),
                 threadCpuSeconds() - cpu0);
    out.ok = true;
    return out;
  }();
  return y;
}

void BM_YearSize(benchmark::State& state) {
  const Year& y = year();
  if (!y.ok) {
    state.SkipWithError("the year could not be written");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(fileBytes(y.path));
  const double days = static_cast<double>(y.end - kStart) / 86400;
  const double mb = static_cast<double>(fileBytes(y.path) + fileBytes(y.path + "-wal")) / 1e6;
  SqliteDb db;
  db.openReadOnly(y.path);
  auto count = [&](const char* sql) {
    SqliteStatement st = db.prepare(sql);
    return st.step() == SqliteStatement::Step::kRow ? static_cast<double>(st.int64(0)) : 0.0;
  };
  state.counters["days"] = days;
  state.counters["file_MB"] = mb;
  state.counters["MB_per_boiler_year"] = mb * 365 / days;
  state.counters["raw_rows"] = count("SELECT count(*) FROM raw");
  state.counters["minute_rows"] = count("SELECT count(*) FROM minute");
  state.counters["hour_rows"] = count("SELECT count(*) FROM hour");
  std::printf("history file: %.1f MB for %.0f days of one boiler (%.1f MB a year)\n", mb, days,
              mb * 365 / days);
}
BENCHMARK(BM_YearSize)->Iterations(1)->Unit(benchmark::kMillisecond);

void query(benchmark::State& state, int64_t span) {
  const Year& y = year();
  if (!y.ok) {
    state.SkipWithError("the year could not be written");
    return;
  }
  const std::vector<std::string> keys = {"l1_wd0", "l1_wd5",   "l1_yl0",
                                         "l1_zt1", "l1_p0_pl", "l1_zsc_nl_kj"};
  HistoryReader reader(y.path, {},
                       [end = y.end] { return WallTime{} + std::chrono::seconds(end); });
  size_t points = 0;
  int64_t step = 0;
  for (auto _ : state) {
    auto [answer, err] = reader.query(keys, y.end - span, y.end, std::nullopt);
    if (err) state.SkipWithError(err.text().c_str());
    points = 0;
    for (const auto& s : answer.series) points += s.points.size();
    step = answer.step;
  }
  state.counters["points"] = static_cast<double>(points);
  state.counters["step"] = static_cast<double>(step);
}
void BM_Query24h6Series(benchmark::State& state) {
  query(state, 86400);
}
void BM_Query30d6Series(benchmark::State& state) {
  query(state, 30 * 86400);
}
BENCHMARK(BM_Query24h6Series)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Query30d6Series)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovrik
