// A wall clock that a test sets and moves by hand. Copies of its function share its time, so
// the code under test can hold the clock while the test keeps moving it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "platform/timefmt.h"

namespace tovrik::test {

class ManualClock {
 public:
  // Starts fifty years after the epoch: a plausible date, well clear of any overflow.
  ManualClock() : t_(std::make_shared<std::atomic<WallTime>>(WallTime{} + kStart)) {}

  NowFn fn() const {
    return [t = t_] { return t->load(); };
  }
  WallTime now() const { return t_->load(); }
  void set(WallTime t) { t_->store(t); }
  void advance(WallClock::duration d) { t_->store(t_->load() + d); }

 private:
  static constexpr auto kStart = std::chrono::hours(24 * 365 * 50);
  std::shared_ptr<std::atomic<WallTime>> t_;
};

}  // namespace tovrik::test
