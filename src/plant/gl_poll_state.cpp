// The polling state's few steps that more than one field takes part in.
#include "plant/gl_poll_state.h"

namespace tovrik {

void GlPollState::GoodReply(uint8_t fc, int64_t atMs) {
  txErrTimes_ = 0;
  boardUp_.store(true, std::memory_order_relaxed);
  if (isFixReadCode(fc)) fc40GoodAtMs_[fc - kFcFixRead].store(atMs, std::memory_order_relaxed);
}

bool GlPollState::FirstReportOf(uint8_t fc) {
  if (!isFixReadCode(fc) || reportedHdr_[fc - kFcFixRead]) return false;
  reportedHdr_[fc - kFcFixRead] = true;
  return true;
}

}  // namespace tovrik
