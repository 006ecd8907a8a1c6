// Alternating turns on the bus, commands in arrival order, spare turns for the poller.
#include "bus/bus_turns.h"

namespace tovrik {

bool BusTurns::claimedForPoll(Clock::time_point now) const {
  return last_ == Who::kSpare && now < claimUntil_;
}

void BusTurns::acquire(Who who) {
  std::unique_lock lk(mu_);
  if (who != Who::kCommand) {
    ++pollWaiting_;
    // After anything but its own exchange, or with no command waiting.
    cv_.wait(lk, [&] { return !busy_ && (last_ != Who::kPoll || nextTicket_ == serving_); });
    --pollWaiting_;
  } else {
    const uint64_t ticket = nextTicket_++;
    // Its own turn in the queue, and after the poller's exchange when the poller waits too
    // or is about to come back from a spare turn.
    for (;;) {
      const Clock::time_point now = Clock::now();
      if (!busy_ && ticket == serving_ &&
          (last_ == Who::kPoll || (pollWaiting_ == 0 && !claimedForPoll(now))))
        break;
      if (claimedForPoll(now))
        cv_.wait_until(lk, claimUntil_);
      else
        cv_.wait(lk);
    }
    ++serving_;
  }
  busy_ = true;
}

bool BusTurns::tryAcquireSpare() {
  std::lock_guard g(mu_);
  if (busy_ || last_ != Who::kPoll || nextTicket_ != serving_) return false;
  busy_ = true;
  return true;
}

void BusTurns::release(Who who, bool used) {
  {
    std::lock_guard g(mu_);
    busy_ = false;
    if (who != Who::kSpare || used) last_ = who;
    if (who == Who::kSpare && used) claimUntil_ = Clock::now() + fixedReadClaim_;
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
