// The plant's metrics in the Prometheus text format, built when they are scraped: the bus's
// tally, each board's state, Redis, HTTP, control commands, the historian, alarms, the
// process, and every numeric live value, inverter and boiler output of the plant.
#pragma once

#include <string>

#include "plant/gl.h"
#include "platform/timefmt.h"

namespace tovrik {

class Tx485Server;
class Rtd;
class ServiceCounters;
class PlantAlarms;
class Historian;

// Where the metrics are read from; a null source leaves its metrics out.
struct MetricsSources {
  const BoilerList* boilers = nullptr;  // complete: built before anything is scraped
  const Rtd* store = nullptr;
  const Tx485Server* link = nullptr;
  const ServiceCounters* services = nullptr;
  const PlantAlarms* alarms = nullptr;
  const Historian* historian = nullptr;
  std::string version;
  NowFn now = systemNow;
};

std::string MetricsText(const MetricsSources& src);

}  // namespace tovrik
