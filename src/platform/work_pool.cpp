// The bounded work pool.
#include "platform/work_pool.h"

namespace tovrik {

// Runs queued jobs on a fixed set of threads. submit queues a job under the mutex and wakes one
// worker, which takes the oldest job and runs it with the mutex released. stop sets the flag that
// refuses new jobs and ends the workers' loops.
WorkPool::WorkPool(size_t threads, size_t capacity) : capacity_(capacity) {
  for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

WorkPool::~WorkPool() {
  stop();
}

bool WorkPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    // Running jobs have left the queue and do not count; a capacity of 0 refuses every job.
    if (stopping_ || jobs_.size() >= capacity_) return false;
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
  return true;
}

size_t WorkPool::waiting() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

void WorkPool::stop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(jobs_);
  }
  ready_.notify_all();
  for (std::thread& t : workers_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  workers_.clear();
  // The dropped jobs are destroyed here, outside the lock: they may own what they would
  // have answered.
}

void WorkPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      // The condition is tested before sleeping, so a job queued while all workers were busy is
      // not missed.
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // A job must not throw: nothing here catches it, and an exception leaving a thread ends the
    // process.
    job();
  }
}

}  // namespace tovrik
