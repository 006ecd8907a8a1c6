// What the boilers and the master report while they poll, without knowing who listens: the
// alarms service hears of limits, lost and returned boards, inverter alarm bits and the
// serial port; the historian takes the samples of good fixed reads. Both are services that
// the composition root builds and hands to the boilers as these two faces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plant/reply_decoder.h"
#include "platform/append_file.h"
#include "platform/timefmt.h"

namespace tovrik {

// Also told of the boilers' files (energy records, the control journal) as they are written.
class BoilerEvents : public WriteWatch {
 public:
  virtual ~BoilerEvents() = default;
  // The decoded values of one fixed read (limits); cheap, on the polling path.
  virtual void Values(const DatMap& dats, WallTime at) = 0;
  // A board's reads are marked disconnected / one of them succeeded again.
  virtual void CommLost(const std::string& gl, WallTime at) = 0;
  virtual void CommBack(const std::string& gl, WallTime at) = 0;
  // The master has no serial port on which a board answers / has one again.
  virtual void SerialLost(const std::string& why, WallTime at) = 0;
  virtual void SerialBack(WallTime at) = 0;
  // An inverter's bit in its board's alarm status word.
  virtual void InverterWarning(const std::string& gl, const std::string& sb, bool warning,
                               WallTime at) = 0;
};

// One value of a series at a time: key, unix seconds, value.
struct HistorySample {
  std::string key;
  int64_t t = 0;
  int64_t v = 0;
};

class SampleSink {
 public:
  virtual ~SampleSink() = default;
  // Takes the samples of one read; must not wait on a disk or a lock held for long.
  virtual void Record(std::vector<HistorySample> samples) = 0;
};

}  // namespace tovrik
