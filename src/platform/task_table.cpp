// The task table: one thread per task, the top-level catch with its restart pause, and the
// common stop.
#include "platform/task_table.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "platform/error.h"

namespace tovrik {

bool sleepUnlessStopped(std::chrono::steady_clock::duration d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

struct TaskTable::Task {
  std::string name;
  Body body;
  std::thread thread;
  bool done = false;  // guarded by State::mu
};

// Shared with the task threads, so that a task left running after join still finds it.
struct TaskTable::State {
  FaultReport report;
  TaskRestartPolicy policy;
  std::stop_source stop;
  std::mutex mu;
  bool stopping = false;           // set under mu before the stop callbacks run
  std::condition_variable_any cv;  // a task ended, or stop was requested
  std::vector<std::shared_ptr<Task>> tasks;
  std::function<void(const std::string&)> beforeRun;
};

TaskTable::TaskTable(FaultReport report, TaskRestartPolicy policy)
    : state_(std::make_shared<State>()) {
  state_->report = std::move(report);
  state_->policy = policy;
}

TaskTable::~TaskTable() {
  requestStop();
  std::vector<std::shared_ptr<Task>> tasks;
  {
    std::lock_guard lock(state_->mu);
    tasks.swap(state_->tasks);
  }
  for (auto& t : tasks)
    if (t->thread.joinable()) t->thread.join();
}

void TaskTable::start(std::string name, Body body) {
  auto task = std::make_shared<Task>();
  task->name = std::move(name);
  task->body = std::move(body);
  std::lock_guard lock(state_->mu);
  // Under the lock that requestStop takes, so join sees every task that was started.
  if (state_->stopping) return;
  task->thread = std::thread([state = state_, task] { run(state, task); });
  state_->tasks.push_back(std::move(task));
}

void TaskTable::run(const std::shared_ptr<State>& state, const std::shared_ptr<Task>& task) {
  using Clock = std::chrono::steady_clock;
  const std::stop_token stop = state->stop.get_token();
  std::chrono::milliseconds pause = state->policy.firstPause;
  while (!stop.stop_requested()) {
    const Clock::time_point began = Clock::now();
    std::function<void(const std::string&)> beforeRun;
    {
      std::lock_guard lock(state->mu);
      beforeRun = state->beforeRun;
    }
    std::optional<std::string> what = escapedText([&] {
      if (beforeRun) beforeRun(task->name);
      task->body(stop);
    });
    if (!what) break;  // ended by itself
    if (Clock::now() - began >= state->policy.healthyRun) pause = state->policy.firstPause;
    if (state->report) state->report(task->name, *what, pause);
    if (!sleepUnlessStopped(pause, stop)) break;
    pause = std::min(pause * 2, state->policy.maxPause);
  }
  std::lock_guard lock(state->mu);
  task->done = true;
  state->cv.notify_all();
}

void TaskTable::requestStop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  // The tasks' stop callbacks run here, on this thread, and must not find the lock taken.
  state_->stop.request_stop();
  std::lock_guard lock(state_->mu);
  state_->cv.notify_all();
}

bool TaskTable::stopRequested() const {
  return state_->stop.stop_requested();
}

void TaskTable::waitForStopRequest() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [this] { return state_->stop.stop_requested(); });
}

std::vector<std::string> TaskTable::join(std::chrono::milliseconds deadline) {
  std::vector<std::shared_ptr<Task>> tasks;
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, deadline, [this] {
      return std::all_of(state_->tasks.begin(), state_->tasks.end(),
                         [](const auto& t) { return t->done; });
    });
    tasks.swap(state_->tasks);
  }
  std::vector<std::string> running;
  for (auto& t : tasks) {
    bool done;
    {
      std::lock_guard lock(state_->mu);
      done = t->done;
    }
    if (done) {
      t->thread.join();
    } else {
      running.push_back(t->name);
      t->thread.detach();
    }
  }
  return running;
}

void TaskTable::setBeforeRun(std::function<void(const std::string& task)> hook) {
  std::lock_guard lock(state_->mu);
  state_->beforeRun = std::move(hook);
}

}  // namespace tovrik
