// Start and stop of a boiler's inverters (`StartStopControl`) with the per-inverter rate
// limit (`TimeByCode`) that keeps operators from toggling a drive faster than it can follow.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "plant/gl_deps.h"
#include "platform/error.h"
#include "platform/timefmt.h"

namespace tovrik {

class GlConfig;
class GlSettings;

// Refusals of start and stop.
extern const Error ErrStartStopTooOften;  // "启停过于频繁，请稍后再试"
extern const Error ErrStopWithNoYxzt;     // "TxErr:stopWithNoYxzt"

// Device code -> time, for the start/stop rate limit of the inverters. The test and the
// record happen under one lock, so two tasks cannot both pass for the same device.
class TimeByCode {
 public:
  std::optional<WallTime> get(const std::string& code) const;
  void set(const std::string& code, WallTime t);
  // Records `now` and returns true when `code` has no time yet, its time is at least
  // `minGap` before `now`, or its time lies after `now` (the clock was set back); otherwise
  // changes nothing and returns false.
  bool tryRecord(const std::string& code, WallTime now, WallClock::duration minGap);

 private:
  mutable std::mutex mu_;
  std::map<std::string, WallTime> times_;
};

// The board takes one byte with the desired running state of all the boiler's inverters, so
// a command repeats the last reported run-status word (read through `settings`) with the
// inverter's own bit changed.
class StartStopControl {
 public:
  StartStopControl(const GlConfig& config, const GlDeps& deps, const GlSettings& settings)
      : config_(config), deps_(deps), settings_(settings) {}
  StartStopControl(const StartStopControl&) = delete;
  StartStopControl& operator=(const StartStopControl&) = delete;

  Error StartDev(const std::string& sbdm) { return startStop(sbdm, true); }
  Error StopDev(const std::string& sbdm) { return startStop(sbdm, false); }
  // When a start or stop of `sbdm` last passed the rate limit; nullopt: never.
  std::optional<WallTime> LastCommandAt(const std::string& sbdm) const {
    return bpqStartStopCache_.get(sbdm);
  }

 private:
  Error startStop(const std::string& sbdm, bool start);

  const GlConfig& config_;
  const GlDeps& deps_;
  const GlSettings& settings_;
  TimeByCode bpqStartStopCache_;
};

}  // namespace tovrik
