// Exchanges per second of the polling master (workOnce over one boiler, values published to
// Redis) against the simulated board over a socat pty pair, with Redis up and with Redis
// gone. The bus allows 4.0 a second; publishing must not take a visible share of it, and an
// absent Redis must cost next to nothing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <span>

#include "bus_rig.h"

namespace tovrik {
namespace {

using Clock = std::chrono::steady_clock;

void runMaster(benchmark::State& state, bool redisUp) {
  debugLog().setSink(nullptr);
  bench::BusRig rig(redisUp);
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
