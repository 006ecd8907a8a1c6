// Alternating turns on the bus, commands in arrival order.
#include "bus_turns.h"

namespace tovrik {

void BusTurns::acquire(Who who) {
  std::unique_lock lk(mu_);
  if (who == Who::kPoll) {
    ++pollWaiting_;
    // After a command, or with no command waiting.
    cv_.wait(lk, [&] { return !busy_ && (last_ == Who::kCommand || nextTicket_ == serving_); });
    --pollWaiting_;
  } else {
    const uint64_t ticket = nextTicket_++;
    // Its own turn in the queue, and after a fixed read when the poller waits too.
    cv_.wait(lk, [&] {
      return !busy_ && ticket == serving_ && (pollWaiting_ == 0 || last_ == Who::kPoll);
    });
    ++serving_;
  }
  busy_ = true;
}

void BusTurns::release(Who who) {
  {
    std::lock_guard g(mu_);
    busy_ = false;
    last_ = who;
  }
  cv_.notify_all();
}

uint64_t BusTurns::commandsWaiting() const {
  std::lock_guard g(mu_);
  return nextTicket_ - serving_;
}

bool BusTurns::pollWaiting() const {
  std::lock_guard g(mu_);
  return pollWaiting_ > 0;
}

}  // namespace tovrik
