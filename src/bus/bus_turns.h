// Turns on the bus between the polling cycle and the operators' commands. One exchange holds
// the bus at a time; when both wait, they alternate, so a flood of commands cannot keep the
// live values from being read (a fixed read gets at least every other turn) and polling
// cannot shut the operators out. Commands are served in the order they came. The poller's
// optional exchanges (re-sends, limit reads) are spare turns: taken right after its own
// exchange only while no command waits, and followed by the poller's next exchange, so they
// never put two exchanges other than fixed reads in a row.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tovrik {

// After a spare turn the next turn is kept for the poller's fixed read this long, which it
// reaches within microseconds; the bound only keeps commands moving should the poller not
// come back (it stops, or a fault ends its step). A request cannot follow the spare's sooner
// than the request spacing anyway, so the hold costs a command little.
inline constexpr std::chrono::milliseconds kFixedReadClaim{250};

class BusTurns {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Who { kPoll, kCommand, kSpare };

  explicit BusTurns(std::chrono::milliseconds fixedReadClaim = kFixedReadClaim)
      : fixedReadClaim_(fixedReadClaim) {}

  // Waits for the bus and takes it (kPoll or kCommand).
  void acquire(Who who);
  // A spare turn for the poller: taken at once when the last exchange was the poller's and
  // no command waits or holds the bus; false otherwise (the commands go first).
  bool tryAcquireSpare();
  // `used`: whether the turn made an exchange. A spare turn let go unused leaves the turns
  // as the poller's exchange before it left them.
  void release(Who who, bool used = true);
  // Commands waiting for their turn (not counting one that holds the bus), and whether the
  // poller waits for one.
  uint64_t commandsWaiting() const;
  bool pollWaiting() const;

  // The bus held for one exchange; released at the end of the scope or by release().
  class Hold {
   public:
    Hold(BusTurns& turns, Who who) : turns_(&turns), who_(who) { turns.acquire(who); }
    // A turn already taken (a spare turn), handed over to be let go here.
    Hold(BusTurns& turns, Who who, std::adopt_lock_t) : turns_(&turns), who_(who) {}
    ~Hold() { release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    void release() {
      if (turns_) turns_->release(who_);
      turns_ = nullptr;
    }

   private:
    BusTurns* turns_;
    Who who_;
  };

 private:
  // Whether the next turn is still kept for the poller after a spare one.
  bool claimedForPoll(Clock::time_point now) const;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
  Who last_ = Who::kCommand;
  int pollWaiting_ = 0;
  uint64_t nextTicket_ = 0;  // handed to the next command that comes
  uint64_t serving_ = 0;     // the ticket whose turn is next
  const std::chrono::milliseconds fixedReadClaim_;
  Clock::time_point claimUntil_{};
};

}  // namespace tovrik
