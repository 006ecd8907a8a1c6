// What the operating system knows about this process, for the metrics: resident memory,
// open descriptors and their limit, CPU time, and when the process started.
#pragma once

#include <cstdint>
#include <optional>

namespace tovrik {

struct ProcessStats {
  std::optional<uint64_t> residentBytes;
  std::optional<uint64_t> openFds;
  std::optional<uint64_t> maxFds;
  double cpuSeconds = 0;  // user and system
  std::optional<double> startTimeUnix;
};

// Read afresh at each call; what cannot be read is left empty.
ProcessStats readProcessStats();

}  // namespace tovrik
