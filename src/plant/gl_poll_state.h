// A boiler's polling state: where its fixed-read cycle stands, its failed reads in a row,
// whether its board answers and when each code last had a good reply, the reply headers
// already reported as unfit, and the inverter limits still to be read back.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bus/frame.h"
#include "platform/timefmt.h"

namespace tovrik {

class GuoLu;

// Written by the master's task only, through the boiler's polling steps (DoTx_NextFc40,
// DoTx_NextFc51); boardUp and the good-reply times are also read by other tasks (the
// metrics).
class GlPollState {
 public:
  // The fixed-read code the next step reads (0x40..0x47), and its index.
  uint8_t NextFixReadCode() const { return static_cast<uint8_t>(kFcFixRead + jsqFc40_); }
  int jsqFc40() const { return jsqFc40_; }
  void AdvanceFixRead() { jsqFc40_ = (jsqFc40_ + 1) % kFixReadCodes; }
  // The cycle starts again at 0x40.
  void RestartFixReads() { jsqFc40_ = 0; }

  // Failed fixed reads in a row.
  int txErrTimes() const { return txErrTimes_; }
  // Counts one more failed read; returns the count.
  int CountFailedRead() { return ++txErrTimes_; }
  // A good reply of `fc` at `atMs` (unix ms): the count starts again and the board is up.
  void GoodReply(uint8_t fc, int64_t atMs);
  // The board answered, though its reply could not be used.
  void BoardAnswered() { boardUp_.store(true, std::memory_order_relaxed); }
  void BoardLost() { boardUp_.store(false, std::memory_order_relaxed); }

  // Whether the board answers: it has, and not more than txErrMaxTimes fixed reads in a row
  // have failed since.
  bool boardUp() const { return boardUp_.load(std::memory_order_relaxed); }
  // When fixed-read code 0x40 + i last had a good reply (unix ms, 0: never).
  int64_t fc40GoodAtMs(size_t i) const { return fc40GoodAtMs_[i].load(std::memory_order_relaxed); }

  // True the first time only that the reply header of `fc` is found unfit.
  bool FirstReportOf(uint8_t fc);

  // The limit reads ("p1:sxpl", …): the list, set once at start-up; where the pass stands;
  // when the last pass ended; the reads that failed once, with when.
  const std::optional<std::vector<std::string>>& tx50CmdLst() const { return tx50CmdLst_; }
  int tx50CmdIdx() const { return tx50CmdIdx_; }
  const std::map<std::string, WallTime>& tx50CmdErr() const { return tx50CmdErr_; }

 private:
  friend class GuoLu;  // its polling steps walk the limit-read list

  int jsqFc40_ = 0;
  int txErrTimes_ = 0;
  std::atomic<bool> boardUp_{false};
  std::array<std::atomic<int64_t>, kFixReadCodes> fc40GoodAtMs_{};
  std::array<bool, kFixReadCodes> reportedHdr_{};

  std::optional<std::vector<std::string>> tx50CmdLst_;
  int tx50CmdIdx_ = 0;
  WallTime tx50CmdLastTime_{};
  std::map<std::string, WallTime> tx50CmdErr_;
};

}  // namespace tovrik
