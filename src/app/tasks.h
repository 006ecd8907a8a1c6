// The controller's long-running tasks under one table: how a task's fault is reported, and
// running a mode's tasks until SIGINT or SIGTERM stops them (the normal mode's list is the
// composition root's, app.cpp).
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

// Takes SIGINT and SIGTERM on a thread of their own, starts a mode's tasks through
// `startTasks` and waits for a signal; then stops every task, runs `onStop` (what outlives
// the tasks and has to be released, such as the bus), waits for the tasks within
// kStopJoinDeadline and prints the stop line. 0 when every task ended, 1 when some had to
// be left behind. When `startTasks` returns false (its start-up failed and it said why) it
// started no task: 1 at once. Call it before any thread of the process has started.
int RunTasksUntilStopped(const std::function<bool(TaskTable&)>& startTasks,
                         const std::function<void()>& onStop = {});

}  // namespace tovrik
