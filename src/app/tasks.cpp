// The controller's task table: the normal mode's task list, the fault report and the stop on
// a signal.
#include "app/tasks.h"

#include "app/modes.h"
#include "platform/logs.h"
#include "platform/stop_signals.h"

namespace tovrik {

void ReportTaskFault(const std::string& task, const std::string& what,
                     std::chrono::milliseconds restartIn) {
  LOGERR_PRINTF("任务%s异常退出:%s，%d毫秒后重启", task, what, restartIn.count());
  consolePrintf("任务%s异常退出:%s，%d毫秒后重启\n", task, what, restartIn.count());
}

int RunTasksUntilStopped(const std::function<bool(TaskTable&)>& startTasks,
                         const std::function<void()>& onStop) {
  TaskTable tasks(ReportTaskFault);
  StopSignals signals([&tasks](int signo) {
    // A second signal finds the stop under way; the deadline bounds it.
    if (tasks.stopRequested()) return;
    consolePrintln("收到停止信号:", StopSignals::name(signo));
    tasks.requestStop();
  });
  if (!startTasks(tasks)) return 1;
  tasks.waitForStopRequest();
  const auto requested = std::chrono::steady_clock::now();
  if (onStop) onStop();
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - requested);
  std::vector<std::string> left =
      tasks.join(std::max(kStopJoinDeadline - spent, std::chrono::milliseconds::zero()));
  if (!left.empty()) {
    consolePrintln("任务未能按时停止:", left);
    LOGERR_PRINTLN("任务未能按时停止:", left);
  }
  consolePrintln(ProgramBanner("stop:"));
  return left.empty() ? 0 : 1;
}

}  // namespace tovrik
