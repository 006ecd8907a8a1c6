// The start-up latch of the boiler list: the master marks it once glList is complete, and
// the tasks that look boilers up wait for it.
#include <condition_variable>
#include <mutex>

#include "gl.h"

namespace tovrik {

namespace {

// Never destroyed: a task may still wait on it while the process exits.
struct Latch {
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
};
Latch& glListLatch() {
  static Latch* latch = new Latch;
  return *latch;
}

}  // namespace

void markGlListReady() {
  Latch& l = glListLatch();
  {
    std::lock_guard lock(l.mu);
    l.ready = true;
  }
  l.cv.notify_all();
}

bool glListReady() {
  Latch& l = glListLatch();
  std::lock_guard lock(l.mu);
  return l.ready;
}

bool waitGlListReady(std::stop_token stop) {
  Latch& l = glListLatch();
  std::unique_lock lock(l.mu);
  return l.cv.wait(lock, stop, [&] { return l.ready; });
}

}  // namespace tovrik
