// Output energy: `PlantEnergyTotal`, the plant-wide total the boilers share, and
// `EnergyAccumulator`, one boiler's integration of its heat output with its file of totals
// and the saver task that appends to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>

#include "plant/gl_deps.h"
#include "platform/timefmt.h"

namespace tovrik {

class GlConfig;

// The historian's series of a boiler's energy total in kJ: its code + this.
inline constexpr const char* kZscnlKjSuffix = "_zsc_nl_kj";

// Output energy: the saver task appends the boiler's total this often.
inline constexpr std::chrono::seconds kSaveZscnlPeriod{60};

// The plant-wide total in kJ as Redis last returned it ("xt_zsc_nl_kj"); 0 until the first
// step and after a failed increment. Its lock guards the boilers' own totals as well, so a
// saver always records a time, a total and a plant total that belong together; it is held
// only for a few assignments, never across the store, Redis or a file.
class PlantEnergyTotal {
 public:
  int64_t kj() const {
    std::lock_guard g(mu_);
    return kj_;
  }

 private:
  friend class EnergyAccumulator;
  mutable std::mutex mu_;
  int64_t kj_ = 0;
};

// One reading of a boiler's energy state.
struct ZscnlReading {
  WallTime time;   // zsc_nl_time
  double kj = 0;   // zsc_nl_kj
  int64_t xt = 0;  // the plant total
};

// One boiler's energy: its total zsc_nl_kj since its file began and the time base
// zsc_nl_time of the next step. Shared with the saver task; both change only under the plant
// total's lock, and other tasks read them through Now.
class EnergyAccumulator {
 public:
  EnergyAccumulator(const GlConfig& config, const GlDeps& deps) : config_(config), deps_(deps) {}
  EnergyAccumulator(const EnergyAccumulator&) = delete;
  EnergyAccumulator& operator=(const EnergyAccumulator&) = delete;

  ZscnlReading Now() const;
  // Sets the total and the time base, as a load from the file does.
  void Seed(double kj, WallTime base);
  // The energy file: the data directory joined with code + "-zscnl.csv".
  std::string File() const;

  // One integration step (see GuoLu::Calc_zsc_nl).
  int64_t Step(Rtd& store, Publisher* redis, const NowFn& now);
  // Loads the largest total of the energy file, moves the time base to now and appends the
  // start-up record.
  void Load(const NowFn& now);
  // The saver task (see GuoLu::SaveZscnl).
  void Save(std::chrono::milliseconds period, std::stop_token stop,
            const std::function<void()>& started);
  // Runs Save as the task "SaveZscnl:" + code of `tasks`; returns once the task has printed
  // its start line.
  void StartSaver(TaskTable& tasks, std::chrono::milliseconds period);

 private:
  // The plant total this boiler adds to: the shared one, or its own.
  PlantEnergyTotal& plant() const { return deps_.plantEnergy ? *deps_.plantEnergy : own_; }

  const GlConfig& config_;
  const GlDeps& deps_;
  mutable PlantEnergyTotal own_;
  double zsc_nl_kj_ = 0;  // accumulated output energy, kJ
  WallTime zsc_nl_time_{};
};

}  // namespace tovrik
