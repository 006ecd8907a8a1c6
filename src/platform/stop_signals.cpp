// Stop signals waited for with sigwait on a dedicated thread.
#include "platform/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <string>
#include <utility>

namespace tovrik {

namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

StopSignals::StopSignals(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
  // A signal that is ignored is dropped when it is sent and never reaches sigwait; a shell
  // starts background commands with SIGINT ignored.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGINT, &dfl, nullptr);
  sigaction(SIGTERM, &dfl, nullptr);
  const sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::thread([this] {
    const sigset_t waitSet = stopSet();
    for (;;) {
      int signo = 0;
      if (sigwait(&waitSet, &signo) != 0) continue;
      if (closing_) return;
      if (onSignal_) onSignal_(signo);
    }
  });
}

StopSignals::~StopSignals() {
  closing_ = true;
  // Directed at the waiting thread, which has the signal blocked: sigwait takes it.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

std::string StopSignals::name(int signo) {
  switch (signo) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return std::to_string(signo);
  }
}

}  // namespace tovrik
