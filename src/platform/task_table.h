// The long-running tasks of a process under one table: each runs on a thread of its own
// under a name, takes the table's stop token, and has a top-level catch that reports what
// escaped it and runs it again after a pause, so one fault neither ends the process nor
// stops the other tasks. The table is also the stop path: one request reaches every task,
// and the tasks are joined against a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace tovrik {

// Waits `d`, or less when `stop` is requested; false when it was.
bool sleepUnlessStopped(std::chrono::steady_clock::duration d, std::stop_token stop);

// How long a task that threw waits before it runs again: the pause doubles with every fault
// in a row, up to `maxPause`, so a task that fails at once every time neither spins nor
// floods the error log; a run that lasted `healthyRun` counts as recovered.
struct TaskRestartPolicy {
  std::chrono::milliseconds firstPause{1000};
  std::chrono::milliseconds maxPause{60000};
  std::chrono::milliseconds healthyRun{60000};
};

class TaskTable {
 public:
  // A task's body. It returns when `stop` is requested, or when its work has ended for good
  // (it is then not run again).
  using Body = std::function<void(std::stop_token stop)>;
  // Told the task's name, the text of what escaped it and the pause before it runs again.
  using FaultReport = std::function<void(const std::string& task, const std::string& what,
                                         std::chrono::milliseconds restartIn)>;

  explicit TaskTable(FaultReport report = {}, TaskRestartPolicy policy = {});
  // Requests stop and waits for every task still known to the table.
  ~TaskTable();
  TaskTable(const TaskTable&) = delete;
  TaskTable& operator=(const TaskTable&) = delete;

  // Runs `body` on a thread of its own. Safe from any thread, a task's included; once stop
  // has been requested nothing new is started.
  void start(std::string name, Body body);

  void requestStop();
  bool stopRequested() const;
  // Returns once stop has been requested.
  void waitForStopRequest();
  // Waits until every task has ended or `deadline` has passed, and returns the names of
  // those still running, which are then left to themselves.
  std::vector<std::string> join(std::chrono::milliseconds deadline);

  // Test hook: runs each time a task's body is entered, inside the task's top-level catch,
  // so that a throw from here is handled as a throw from the body.
  void setBeforeRun(std::function<void(const std::string& task)> hook);

 private:
  struct Task;
  struct State;
  static void run(const std::shared_ptr<State>& state, const std::shared_ptr<Task>& task);

  std::shared_ptr<State> state_;
};

}  // namespace tovrik
