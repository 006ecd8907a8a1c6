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

// ---- Function codes -------------------------------------------------------------------
// Set frequency: each inverter has its own code, configured (fc30); the boards use this range.
inline constexpr uint8_t kFcSetFrequencyFirst = 0x30, kFcSetFrequencyLast = 0x36;
// Start/stop: one byte with the wanted running state of all inverters of the board.
inline constexpr uint8_t kFcStartStop = 0x37;
// Fixed reads: eight codes polled in turn, each answered by a 23-byte block of measurements.
inline constexpr uint8_t kFcFixRead = 0x40;
inline constexpr int kFixReadCodes = 8;
inline constexpr uint8_t kFcFixReadLast = kFcFixRead + kFixReadCodes - 1;
// Limit read and write: the configured function byte of a limit register or-ed with these.
inline constexpr uint8_t kFcLimitRead = 0x50;
inline constexpr uint8_t kFcLimitWrite = 0x60;
// Function byte 0x01 selects the board's one-byte registers: the reply to their read (code
// 0x51) carries the value in byte 3 alone, and byte 2 is not part of it.
inline constexpr uint8_t kFcLimitReadByte = kFcLimitRead | 0x01;
inline constexpr uint8_t kFcLimitWriteByte = kFcLimitWrite | 0x01;
// Byte B of every limit read; the boards expect it and use nothing else there.
inline constexpr uint8_t kLimitReadByteB = 0x02;
// Connection probe: only the addressed board answers, so it tells on which port boards are.
inline constexpr uint8_t kFcProbe = 0x80;

inline constexpr bool isFixReadCode(uint8_t fc) {
  return fc >= kFcFixRead && fc <= kFcFixReadLast;
}
// The fixed reads whose reply carries the run-status and alarm words: the boards report them
// in both halves of the cycle, so the flags are never more than four reads old.
inline constexpr bool isStatusReadCode(uint8_t fc) {
  return fc == 0x43 || fc == 0x47;
}
// The fixed reads after which the output energy is integrated: twice per cycle of eight,
// half a cycle apart, so each step spans four reads of the boiler.
inline constexpr bool isEnergyReadCode(uint8_t fc) {
  return fc == 0x41 || fc == 0x45;
}

// ---- Replies ---------------------------------------------------------------------------
inline constexpr size_t kOkReplySize = 3;  // address, 'O', 'K'
inline constexpr size_t kFixReadReplySize = 23;
inline constexpr size_t kLimitReadReplySize = 4;  // address, code, value high, value low
inline constexpr uint8_t kReplyO = 0x4F, kReplyK = 0x4B;
// The board's "no value" word (FE EF): in a limit-read reply the register has no value.
inline constexpr uint8_t kNoValueHi = 0xFE, kNoValueLo = 0xEF;

// ---- Units on the wire -----------------------------------------------------------------
// Set frequencies travel in 0.01 Hz and the boards take no more than 50.00 Hz.
inline constexpr int kMaxSetFrequency = 5000;
// A limit register holds the limit in 0.1 Hz in one byte: the limit divided by 10, of which
// only the low 8 bits travel.
inline constexpr int kLimitRegisterUnit = 10;
inline uint8_t limitRegisterByte(int limit) {
  return static_cast<uint8_t>(limit / kLimitRegisterUnit);
}
// The largest limits whose register byte does not wrap: 0xFF tenths for the lower limit,
// 0xFF tenths and the ninth bit for the upper one.
inline constexpr int kMaxLowerLimit = (0xFF + 1) * kLimitRegisterUnit - 1;   // 2559
inline constexpr int kMaxUpperLimit = (0x1FF + 1) * kLimitRegisterUnit - 1;  // 5119
// An upper limit lies between 25.60 and 51.10 Hz, so the ninth bit of its tenths of a hertz
// is always set and is not kept in the register: reading back puts it in again.
inline constexpr int kUpperLimitNinthBit = 0x100;
inline int upperLimitFromRegister(int value) {
  return (value | kUpperLimitNinthBit) * kLimitRegisterUnit;
}
inline int lowerLimitFromRegister(int value) {
  return value * kLimitRegisterUnit;
}

// ---- Run-status and alarm words --------------------------------------------------------
// One bit per inverter slot of the board: bit 7 for slot 0 down to bit 0 for slot 7; a slot
// outside 0 … 7 owns no bit. A set bit is a running (or, in the alarm word, alarmed) drive.
inline constexpr int kStatusWordSlots = 8;
inline constexpr uint8_t slotBit(int slot) {
  return slot >= 0 && slot < kStatusWordSlots ? static_cast<uint8_t>(0x80u >> slot) : 0;
}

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
