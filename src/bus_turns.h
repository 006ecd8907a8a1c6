// Turns on the bus between the polling cycle and the operators' commands. One exchange holds
// the bus at a time; when both wait, they alternate, so a flood of commands cannot keep the
// live values from being read (a fixed read gets at least every other turn) and polling
// cannot shut the operators out. Commands are served in the order they came.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tovrik {

class BusTurns {
 public:
  enum class Who { kPoll, kCommand };

  // Waits for the bus and takes it.
  void acquire(Who who);
  void release(Who who);
  // Commands waiting for their turn (not counting one that holds the bus), and whether the
  // poller waits for one.
  uint64_t commandsWaiting() const;
  bool pollWaiting() const;

  // The bus held for one exchange; released at the end of the scope or by release().
  class Hold {
   public:
    Hold(BusTurns& turns, Who who) : turns_(&turns), who_(who) { turns.acquire(who); }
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
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
  Who last_ = Who::kCommand;
  int pollWaiting_ = 0;
  uint64_t nextTicket_ = 0;  // handed to the next command that comes
  uint64_t serving_ = 0;     // the ticket whose turn is next
};

}  // namespace tovrik
