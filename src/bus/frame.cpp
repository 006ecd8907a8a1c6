// Bus frames and their CRC, and the acceptance rules for board replies.
#include "bus/frame.h"

namespace tovrik {

const Error ErrTxResSize = Error::make("TxSize:响应字节数不足");
const Error ErrTxAddrNotMatch = Error::make("TxAddr:响应地址不符");
const Error ErrTxResDat = Error::make("TxDisConn:响应数据错误");

namespace {

// Builds the six-byte requests; the two trailing zeros only reserve room for the CRC, which
// SetCrc16 writes over them.
Bytes request(uint8_t addr, uint8_t fc, uint8_t a, uint8_t b) {
  Bytes f{addr, fc, a, b, 0, 0};
  SetCrc16(f);
  return f;
}

// Going through unsigned keeps negative values well defined: -2 yields 0xFE here and 0xFF from
// high().
uint8_t low(int v) {
  return static_cast<uint8_t>(static_cast<unsigned>(v) & 0xFF);
}
uint8_t high(int v) {
  return static_cast<uint8_t>((static_cast<unsigned>(v) >> 8) & 0xFF);
}

}  // namespace

// Each byte enters at the low end and is shifted out lowest bit first. An empty span returns the
// preset 0xFFFF.
uint16_t Crc16_rtu_A001(std::span<const uint8_t> bytes) {
  uint16_t crc = 0xFFFF;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

void SetCrc16(std::span<uint8_t> frame) {
  // Without this guard the unsigned size() - 2 would wrap around for a shorter frame.
  if (frame.size() < 2) return;
  uint16_t crc = Crc16_rtu_A001(frame.first(frame.size() - 2));
  frame[frame.size() - 2] = static_cast<uint8_t>(crc & 0xFF);
  frame[frame.size() - 1] = static_cast<uint8_t>(crc >> 8);
}

Bytes probeFrame(uint8_t addr) {
  // Two bytes and the CRC, so this request is four bytes long and cannot go through request().
  Bytes f{addr, kFcProbe, 0, 0};
  SetCrc16(f);
  return f;
}

Bytes fixReadFrame(uint8_t addr, uint8_t fc, int sdpl) {
  return request(addr, fc, low(sdpl), high(sdpl));
}

Bytes setFrequencyFrame(uint8_t addr, uint8_t fc, int freq) {
  // 6000 becomes 5000, which is 0x1388 and travels as 88 13; negative values pass unclamped.
  if (freq > kMaxSetFrequency) freq = kMaxSetFrequency;
  return request(addr, fc, low(freq), high(freq));
}

Bytes startStopFrame(uint8_t addr, uint8_t runStatusWord) {
  return request(addr, kFcStartStop, runStatusWord, 0);
}

Bytes limitReadFrame(uint8_t addr, uint8_t fn, uint8_t reg) {
  return request(addr, limitReadCode(fn), reg, kLimitReadByteB);
}

Bytes limitWriteFrame(uint8_t addr, uint8_t fn, uint8_t reg, uint8_t value) {
  return request(addr, limitWriteCode(fn), reg, value);
}

bool probeAccepted(std::span<const uint8_t> reply, uint8_t addr) {
  // The size is tested first because the indexing after it relies on three bytes being there.
  return reply.size() == kOkReplySize && reply[0] == addr && reply[1] == kReplyO &&
         reply[2] == kReplyK;
}

Error checkOkReply(std::span<const uint8_t> reply) {
  if (reply.size() != kOkReplySize) return ErrTxResSize;
  if (reply[1] != kReplyO || reply[2] != kReplyK) return ErrTxResDat;
  return {};
}

Error checkFixReadReply(std::span<const uint8_t> reply, uint8_t addr) {
  if (reply.size() != kFixReadReplySize) return ErrTxResSize;
  if (reply[0] != addr) return ErrTxAddrNotMatch;
  return {};
}

std::pair<int, Error> checkLimitReadReply(std::span<const uint8_t> reply, uint8_t addr,
                                          uint8_t fc) {
  if (reply.size() != kLimitReadReplySize) return {0, ErrTxResSize};
  if (reply[0] != addr) return {0, ErrTxAddrNotMatch};
  if (reply[1] != fc) return {0, ErrTxResDat};
  // Tested before the value is decoded, as FE EF would otherwise come out as 65263. It applies to
  // code 0x51 too.
  if (reply[2] == kNoValueHi && reply[3] == kNoValueLo) return {0, ErrTxResDat};
  // With value bytes 01 2C, code 0x51 gives 44 and any other code gives 300.
  if (fc == kFcLimitReadByte) return {reply[3], {}};
  return {reply[2] * 256 + reply[3], {}};
}

}  // namespace tovrik
