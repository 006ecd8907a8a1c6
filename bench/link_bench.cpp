// Exchanges per second of the link against the simulated board over a socat pty pair: 100
// fixed reads. The bus allows 4.0 a second (250 ms from write to write); the link should add
// next to nothing to that spacing.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "bus/tx485.h"
#include "bus_rig.h"
#include "platform/logs.h"

namespace tovrik {
namespace {

using Clock = std::chrono::steady_clock;

// The link on COM1 of the simulated line, its transmission log in the line's directory.
class Rig {
 public:
  Rig() {
    if (!line_.ready()) return;
    txLog_ = std::make_unique<MyFileLog>(line_.dir() + "/tx.log");
    link_ = std::make_unique<Tx485Server>("COM1", *txLog_);
  }
  Tx485Server* link() { return link_.get(); }

 private:
  bench::SimulatedLine line_;
  std::unique_ptr<MyFileLog> txLog_;
  std::unique_ptr<Tx485Server> link_;
};

void BM_FixedReadsAgainstSimulator(benchmark::State& state) {
  debugLog().setSink(nullptr);  // neither side's traces are part of the cost being measured
  Rig rig;
  if (!rig.link()) {
    state.SkipWithError("could not set up the socat pty pair");
    return;
  }
  Bytes res(kFixReadReplySize);
  // Warm up until the simulator answers, so that the timed run starts on a live line.
  bool live = false;
  for (int i = 0; i < 20 && !live; ++i)
    live = rig.link()->SendAndRecv(fixReadFrame(1, 0x40, 0), res) == kFixReadReplySize;
  if (!live) {
    state.SkipWithError("the simulator did not answer");
    return;
  }
  int fc = 0, bad = 0;
  const auto t0 = Clock::now();
  for (auto _ : state) {
    const Bytes req = fixReadFrame(1, static_cast<uint8_t>(0x40 + fc), 500);
    fc = (fc + 1) % 8;
    if (rig.link()->SendAndRecv(req, res) != kFixReadReplySize || checkFixReadReply(res, 1)) ++bad;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  state.counters["exchanges_per_s"] = static_cast<double>(state.iterations()) / seconds;
  state.counters["failed"] = bad;
}
BENCHMARK(BM_FixedReadsAgainstSimulator)
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace tovrik
