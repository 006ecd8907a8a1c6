// The request operations that set a frequency, start or stop an inverter, and read or write
// a frequency limit: one frame, one exchange, one reply check each.
#include "tx485.h"

namespace tovrik {

Error Tx485Server::TxFc30(uint8_t addr, uint8_t fc, int value) {
  txLog_.Printf("TxFc30 GL.%d %02x %dHz...\n", addr, fc, value);
  // A run-status word fits the low byte, so start/stop is the same frame with code 0x37.
  Bytes req = setFrequencyFrame(addr, fc, value);
  uint8_t res[kOkReplySize] = {};
  size_t n = SendAndRecv(req, res);
  return checkOkReply(std::span<const uint8_t>(res, n));
}

std::pair<int, Error> Tx485Server::TxFc50(uint8_t addr, uint8_t fn, uint8_t reg) {
  DLOG_PRINTLN("单片机读");
  Bytes req = limitReadFrame(addr, fn, reg);
  uint8_t res[kLimitReadReplySize] = {};
  size_t n = SendAndRecv(req, res);
  auto [value, err] = checkLimitReadReply(std::span<const uint8_t>(res, n), addr, req[1]);
  if (err) return {0, err};
  return {value, Error()};
}

Error Tx485Server::TxFc60(uint8_t addr, uint8_t fn, uint8_t reg, uint8_t value) {
  Bytes req = limitWriteFrame(addr, fn, reg, value);
  uint8_t res[kOkReplySize] = {};
  size_t n = SendAndRecv(req, res);
  return checkOkReply(std::span<const uint8_t>(res, n));
}

}  // namespace tovrik
