// The control-board bus frame: the Modbus RTU CRC that closes every request, the builders of
// each request kind, and the checks by which the master accepts a reply. No I/O here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace tovrik {

using Bytes = std::vector<uint8_t>;

// Link errors, created once; callers compare them by identity.
extern const Error ErrTxResSize;       // "TxSize:响应字节数不足"
extern const Error ErrTxAddrNotMatch;  // "TxAddr:响应地址不符"
extern const Error ErrTxResDat;        // "TxDisConn:响应数据错误"

// Function codes and reply lengths of the board protocol.
inline constexpr uint8_t kFcStartStop = 0x37;
inline constexpr uint8_t kFcFixRead = 0x40;  // 0x40 … 0x47
inline constexpr uint8_t kFcLimitRead = 0x50;
inline constexpr uint8_t kFcLimitWrite = 0x60;
inline constexpr uint8_t kFcProbe = 0x80;
inline constexpr size_t kOkReplySize = 3;
inline constexpr size_t kFixReadReplySize = 23;
inline constexpr size_t kLimitReadReplySize = 4;
inline constexpr int kMaxSetFrequency = 5000;  // 50.00 Hz

// CRC-16 as Modbus RTU: preset 0xFFFF, reflected polynomial 0xA001, no final xor.
uint16_t Crc16_rtu_A001(std::span<const uint8_t> bytes);
// Stores the CRC of all but the last two bytes into them, low byte first.
void SetCrc16(std::span<uint8_t> frame);

// Request builders. 16-bit values travel low byte first; negative values as the low 16
// bits of their two's complement.
Bytes probeFrame(uint8_t addr);
Bytes fixReadFrame(uint8_t addr, uint8_t fc, int sdpl);       // sdpl not clamped
Bytes setFrequencyFrame(uint8_t addr, uint8_t fc, int freq);  // freq clamped to 5000 from above
Bytes startStopFrame(uint8_t addr, uint8_t runStatusWord);    // code 0x37
Bytes limitReadFrame(uint8_t addr, uint8_t fn, uint8_t reg);  // code fn | 0x50
Bytes limitWriteFrame(uint8_t addr, uint8_t fn, uint8_t reg, uint8_t value);  // fn | 0x60
// The code a limit read or write sends for a configured function byte.
inline uint8_t limitReadCode(uint8_t fn) {
  return fn | kFcLimitRead;
}
inline uint8_t limitWriteCode(uint8_t fn) {
  return fn | kFcLimitWrite;
}

// Reply acceptance. `reply` holds exactly the bytes received (its size is the count the
// exchange returned). Checks run in the order length, address, fixed bytes.
bool probeAccepted(std::span<const uint8_t> reply, uint8_t addr);
Error checkOkReply(std::span<const uint8_t> reply);  // address not compared
Error checkFixReadReply(std::span<const uint8_t> reply, uint8_t addr);
// The register value: byte 3 alone for code 0x51, else bytes 2 and 3 high byte first.
std::pair<int, Error> checkLimitReadReply(std::span<const uint8_t> reply, uint8_t addr, uint8_t fc);

}  // namespace tovrik
