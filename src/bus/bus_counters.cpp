// Names of the bus tally's labels.
#include "bus/bus_counters.h"

#include <vector>

namespace tovrik {

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// newly added result; "other" is left for values outside the enumeration.
const char* exchangeResultName(ExchangeResult result) {
  switch (result) {
    case ExchangeResult::kOk:
      return "ok";
    case ExchangeResult::kTimeout:
      return "timeout";
    case ExchangeResult::kShort:
      return "short";
    case ExchangeResult::kForeign:
      return "foreign";
    case ExchangeResult::kNoise:
      return "noise";
    case ExchangeResult::kNoPort:
      return "no_port";
    case ExchangeResult::kPortError:
      return "port_error";
  }
  return "other";
}

// Every result is below kCountedPorts, so it can index the tally directly. An empty name gives 0
// and "COM3" gives 3, while "COM0", "COM10" and "com3" all give 10.
size_t countedPortSlot(std::string_view comName) {
  if (comName.empty()) return 0;
  if (comName.size() == 4 && comName.substr(0, 3) == "COM" && comName[3] >= '1' &&
      comName[3] <= '9')
    return static_cast<size_t>(comName[3] - '0');
  return 10;
}

const char* countedPortName(size_t slot) {
  // The order must match the slots countedPortSlot hands out.
  static const char* const kNames[kCountedPorts] = {"none", "COM1", "COM2", "COM3", "COM4", "COM5",
                                                    "COM6", "COM7", "COM8", "COM9", "other"};
  return slot < kCountedPorts ? kNames[slot] : "other";
}

BusCounters::BusCounters()
    : commandWait_(std::vector<double>(kCommandWaitBounds.begin(), kCommandWaitBounds.end())) {}

}  // namespace tovrik
