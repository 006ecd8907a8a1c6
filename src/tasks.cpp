// The controller's task table: the normal mode's task list, the fault report and the stop on
// a signal.
#include "tasks.h"

#include "config.h"
#include "gl.h"
#include "historian.h"
#include "httpd.h"
#include "logs.h"
#include "metrics_exposition.h"
#include "modes.h"
#include "plant_alarms.h"
#include "platform/process_exit.h"
#include "platform/stop_signals.h"
#include "rtd.h"
#include "service_counters.h"
#include "tqyb.h"
#include "tx485.h"
#include "tx485_master.h"
#include "updata.h"

namespace tovrik {

// Only reports: the delay is the caller's choice and nothing is restarted here.
// RunTasksUntilStopped hands this to the task table as its fault handler.
void ReportTaskFault(const std::string& task, const std::string& what,
                     std::chrono::milliseconds restartIn) {
  LOGERR_PRINTF("任务%s异常退出:%s，%d毫秒后重启", task, what, restartIn.count());
  consolePrintf("任务%s异常退出:%s，%d毫秒后重启\n", task, what, restartIn.count());
}

// Built on the first call and the same object from then on; it lives until static objects are
// destroyed, so the server task can keep a reference to it.
HttpServer& NormalModeHttpServer() {
  static HttpServer server;
  return server;
}

namespace {

// Filled by the weather task, read by the weather route.
WeatherStore& normalModeWeather() {
  static WeatherStore store;
  return store;
}

// Called for each metrics text, so `processHistorian` is read anew every time, whereas `http.deps`
// keeps the value it had when it was filled.
MetricsSources normalModeMetricsSources() {
  MetricsSources s;
  s.boilers = &glList;
  s.store = &gl_rtds;
  s.link = &wk485;
  s.services = &serviceCounters;
  s.alarms = &plantAlarms;
  s.historian = processHistorian;
  s.version = kVersion;
  return s;
}

}  // namespace

void StartNormalModeTasks(TaskTable& tasks) {
  HttpServer& http = NormalModeHttpServer();
  http.deps = HttpDeps{.boilers = &glList,
                       .store = &gl_rtds,
                       .link = &wk485,
                       .alarms = &plantAlarms,
                       .historian = processHistorian,
                       .weather = &normalModeWeather(),
                       .counters = &serviceCounters,
                       .metrics = [] { return MetricsText(normalModeMetricsSources()); }};
  // Listening is tried before the first task is started here, so a failure is met while none of
  // this function's tasks run.
  if (Error err = http.Listen(ini_file)) {
    consoleWrite(http.ListenFailureText(err));
    exitWhileTasksRun(1);
  }
  if (processHistorian)
    tasks.start("Historian", [](std::stop_token stop) { processHistorian->Run(stop); });
  // The routes read the boilers, which the master builds; connections wait until then.
  tasks.start("StartHttpServer", [&http](std::stop_token stop) {
    if (waitGlListReady(stop)) http.Serve(stop);
  });
  // The settings are read when the task runs; the temporary lasts until StartTqyb returns, so its
  // reference parameter stays valid.
  tasks.start("StartTqyb", [](std::stop_token stop) {
    StartTqyb(TqybSettingsFrom(ini_file, appCfg.dir4Dat), normalModeWeather(), stop);
  });
  tasks.start("Subscribe_ctrl", [](std::stop_token stop) { Subscribe_ctrl(stop); });
  tasks.start("Subscribe_rtd", Subscribe_rtd);
  tasks.start("AutoSaveDat", [](std::stop_token stop) { AutoSaveDat(stop); });
  tasks.start("AlarmEventWriter", [](std::stop_token stop) { plantAlarms.RunWriter(stop); });
  tasks.start("StartTx485Server",
              [&tasks](std::stop_token stop) { StartTx485Server(tasks, stop); });
}

int RunTasksUntilStopped(const std::function<void(TaskTable&)>& startTasks,
                         const std::function<void()>& onStop) {
  TaskTable tasks(ReportTaskFault);
  // Declared after `tasks` and so destroyed before it, as the handler refers to the table. It is
  // in place before the first task starts, so a signal during startup also requests the stop.
  StopSignals signals([&tasks](int signo) {
    // A second signal finds the stop under way; the deadline bounds it.
    if (tasks.stopRequested()) return;
    consolePrintln("收到停止信号:", StopSignals::name(signo));
    tasks.requestStop();
  });
  startTasks(tasks);
  tasks.waitForStopRequest();
  const auto requested = std::chrono::steady_clock::now();
  if (onStop) onStop();
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - requested);
  // The time `onStop` took comes off the join deadline: were that 5000 ms, 1200 ms spent would
  // leave 3800, and 6000 would leave zero, not a negative wait.
  std::vector<std::string> left =
      tasks.join(std::max(kStopJoinDeadline - spent, std::chrono::milliseconds::zero()));
  if (!left.empty()) {
    consolePrintln("任务未能按时停止:", left);
    LOGERR_PRINTLN("任务未能按时停止:", left);
  }
  consolePrintln(ProgramBanner("stop:"));
  // Any task still left after the join turns the result into 1.
  return left.empty() ? 0 : 1;
}

}  // namespace tovrik
