// The controller's long-running tasks under one table: the list the normal mode starts, how
// a task's fault is reported, and running a mode's tasks until SIGINT or SIGTERM stops them.
#pragma once

#include <chrono>
#include <functional>

#include "platform/task_table.h"

namespace tovrik {

struct HttpServer;

// From the stop signal to the end of the process, and the part of it the tasks get to end
// in; a task still running after that is named and left behind.
inline constexpr std::chrono::milliseconds kStopDeadline{2000};
inline constexpr std::chrono::milliseconds kStopJoinDeadline{1500};

// A task's fault: what escaped it goes to the error log and the console.
void ReportTaskFault(const std::string& task, const std::string& what,
                     std::chrono::milliseconds restartIn);

// The tasks of the normal mode, in their start order: the historian's writer (when there is
// one), the HTTP service, the weather fetcher,
// the control-request subscriber, the real-time subscriber, the data auto-saver, then the
// RS-485 master, which starts the system-argument sync and one energy saver per boiler on
// `tasks` once it has built the boilers.
// The HTTP service binds its port first: a port in use ends the start-up with its message
// and status 1 before any task runs.
void StartNormalModeTasks(TaskTable& tasks);

// The normal mode's HTTP service (the flag -httpd sets its address); StartNormalModeTasks
// hands it the process's boilers, store, bus, alarms, historian, weather and counters.
HttpServer& NormalModeHttpServer();

// Takes SIGINT and SIGTERM on a thread of their own, starts a mode's tasks through
// `startTasks` and waits for a signal; then stops every task, runs `onStop` (what outlives
// the tasks and has to be released, such as the bus), waits for the tasks within
// kStopJoinDeadline and prints the stop line. 0 when every task ended, 1 when some had to
// be left behind. Call it before any thread of the process has started.
int RunTasksUntilStopped(const std::function<void(TaskTable&)>& startTasks,
                         const std::function<void()>& onStop = {});

}  // namespace tovrik
