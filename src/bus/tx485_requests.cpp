// The request operations: frames of frame.h exchanged on a link, replies judged by the rules
// of the board protocol.
#include "bus/tx485_requests.h"

#include "bus/frame.h"
#include "platform/logs.h"

namespace tovrik {

Error TxFc30(Link& link, MyFileLog& txLog, uint8_t addr, uint8_t fc, int value) {
  txLog.Printf("TxFc30 GL.%d %02x %dHz...\n", addr, fc, value);
  // A run-status word fits the low byte, so start/stop is the same frame with code 0x37.
  Bytes req = setFrequencyFrame(addr, fc, value);
  uint8_t res[kOkReplySize] = {};
  auto [n, err] = link.Exchange(req, res);
  if (err) return err;
  return checkOkReply(std::span<const uint8_t>(res, n));
}

std::pair<int, Error> TxFc50(Link& link, uint8_t addr, uint8_t fn, uint8_t reg) {
  DLOG_PRINTLN("单片机读");
  Bytes req = limitReadFrame(addr, fn, reg);
  uint8_t res[kLimitReadReplySize] = {};
  auto [n, linkErr] = link.Exchange(req, res);
  if (linkErr) return {0, linkErr};
  auto [value, err] = checkLimitReadReply(std::span<const uint8_t>(res, n), addr, req[1]);
  if (err) return {0, err};
  return {value, Error()};
}

Error TxFc60(Link& link, uint8_t addr, uint8_t fn, uint8_t reg, uint8_t value) {
  Bytes req = limitWriteFrame(addr, fn, reg, value);
  uint8_t res[kOkReplySize] = {};
  auto [n, err] = link.Exchange(req, res);
  if (err) return err;
  return checkOkReply(std::span<const uint8_t>(res, n));
}

}  // namespace tovrik
