// Exchanges per second of the link against the simulated board over a socat pty pair: 100
// fixed reads. The bus allows 4.0 a second (250 ms from write to write); the link should add
// next to nothing to that spacing.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "kzbSimulator.h"
#include "logs.h"
#include "tx485.h"

extern char** environ;

namespace tovrik {
namespace {

using Clock = std::chrono::steady_clock;

// A private serial directory with COM1 and COM2 joined by socat, the simulator serving COM2.
class Rig {
 public:
  Rig() {
    char tmpl[] = "/tmp/tovrik-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    setenv("TOVRIK_SERIAL_DIR", dir_.c_str(), 1);
    std::string a = "pty,raw,echo=0,link=" + dir_ + "/COM1";
    std::string b = "pty,raw,echo=0,link=" + dir_ + "/COM2";
    char* argv[] = {const_cast<char*>("socat"), a.data(), b.data(), nullptr};
    if (posix_spawnp(&socat_, "socat", nullptr, nullptr, argv, environ) != 0) {
      socat_ = -1;
      return;
    }
    auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until &&
           !(std::filesystem::exists(dir_ + "/COM1") && std::filesystem::exists(dir_ + "/COM2")))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sim_ = std::make_unique<KzbSimulator>("COM2", 1);
    simThread_ = std::thread([this] { sim_->Serve(); });
    txLog_ = std::make_unique<MyFileLog>(dir_ + "/tx.log");
    link_ = std::make_unique<Tx485Server>("COM1", *txLog_);
  }
  ~Rig() {
    link_.reset();
    if (sim_) sim_->Stop();
    if (simThread_.joinable()) simThread_.join();
    if (socat_ > 0) {
      kill(socat_, SIGTERM);
      waitpid(socat_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  Tx485Server* link() { return link_.get(); }

 private:
  std::string dir_;
  pid_t socat_ = -1;
  std::unique_ptr<KzbSimulator> sim_;
  std::thread simThread_;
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
