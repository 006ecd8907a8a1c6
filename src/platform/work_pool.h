// A fixed number of threads taking jobs from a queue of bounded length: work that must wait
// (on the bus) goes here, so the threads that serve clients never wait themselves, and a
// flood of such work is refused at the door instead of piling up without end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tovrik {

class WorkPool {
 public:
  // `threads` workers; at most `capacity` jobs wait beside those being run.
  WorkPool(size_t threads, size_t capacity);
  ~WorkPool();  // stop()
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues `job`; false (and `job` dropped) when the queue is full or the pool stopped.
  bool submit(std::function<void()> job);
  // Jobs waiting now, not counting those being run.
  size_t waiting() const;
  // Lets the jobs being run finish, drops those still waiting, and joins the workers.
  void stop();

 private:
  void work();

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace tovrik
