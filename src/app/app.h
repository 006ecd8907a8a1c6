// The controller in normal mode, put together in one place: everything it is made of, built
// in start-up order, and the tasks that run it. Nothing of it lives at namespace scope; each
// part receives what it uses from here.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/modes.h"
#include "bus/tx485.h"
#include "plant/gl.h"
#include "plant/redis_publish.h"
#include "plant/reply_decoder.h"
#include "plant/rtd.h"
#include "platform/ini.h"
#include "platform/redis_client.h"
#include "platform/task_table.h"
#include "platform/timefmt.h"
#include "services/historian.h"
#include "services/httpd.h"
#include "services/metrics_exposition.h"
#include "services/plant_alarms.h"
#include "services/service_counters.h"
#include "services/tqyb.h"

namespace tovrik {

class App {
 public:
  App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Set by the flags before Run.
  RunArgs args;
  HttpServer http;

  // The normal mode: the start-up, then the tasks until SIGINT or SIGTERM. A start-up
  // failure (no configuration file, a malformed start-485, a boiler that cannot be built, a
  // port the HTTP service cannot listen on) is told on the console and returns 1 before any
  // task runs. `invokedAs` (argv[0]) names the configuration file.
  int Run(const std::string& invokedAs);
  // What Run does before it waits for a stop signal: the start-up, then every task of the
  // mode on `tasks`. False, with the reason on the console, when the start-up failed; no task
  // was started then.
  bool Start(const std::string& invokedAs, TaskTable& tasks);
  // What Run does once the tasks are told to stop: closes the bus, so that a command still
  // queued for it fails at once instead of holding up the stop.
  void Shutdown();

 private:
  // Everything before the tasks, in this order: configuration, logs, the historian, the
  // alarms, the Redis client, the boilers, the thermocouple table, the HTTP port. False,
  // with the reason told on the console, when a step fails.
  bool startUp(const std::string& invokedAs);
  // The start-485 argument read, the link on its port, one boiler per address.
  bool buildBoilers();
  // What each boiler reaches outside itself through.
  GlDeps boilerDeps();
  // What the metrics route writes out when it is scraped.
  MetricsSources metricsSources() const;
  void startTasks(TaskTable& tasks);

  const WallTime startedAt_ = WallClock::now();
  IniFile ini_;
  Config cfg_;
  ServiceCounters counters_;
  PlantAlarms alarms_{&counters_};
  std::unique_ptr<Historian> historian_;  // null when the configuration disables it
  Rtd store_;                             // the live values (gl_rtds of the plant's programs)
  ErrTimesMap errtimes_;                  // no-value markers per item, polling task only
  Tx485Server link_;                      // the bus (wk485)
  std::shared_ptr<RedisClient> redis_;
  RedisPublisher publisher_;
  ChangedPlMap changed_;          // pending set-frequency changes of all boilers
  PlantEnergyTotal plantEnergy_;  // xt_zsc_nl: the boilers' output energy together
  CorrectionFormulas formulas_;   // sjxzFormular: the section "formular", loaded once
  BoilerList boilers_;            // glList: one per address of start-485, in its order
  WeatherStore weather_;
};

}  // namespace tovrik
