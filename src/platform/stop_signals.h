// Stop requests from the operating system (SIGINT, SIGTERM) taken on a thread of their own
// with sigwait, so that no work runs inside a signal handler.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace tovrik {

class StopSignals {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread, and so in every thread started from it
  // afterwards, and waits for them on a thread of its own, which calls `onSignal` for each
  // one that comes. Construct it before any other thread starts: a thread that does not
  // block them would be ended by them. An inherited "ignore" of either signal is undone, as
  // the process means to stop on both.
  explicit StopSignals(std::function<void(int signo)> onSignal);
  // Ends the waiting thread; the signals stay blocked.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // "SIGINT", "SIGTERM", or the number as text.
  static std::string name(int signo);

 private:
  std::function<void(int)> onSignal_;
  std::atomic<bool> closing_{false};
  std::thread thread_;
};

}  // namespace tovrik
