// Bus frames: the CRC, every request builder against reference frames, and the order in
// which reply checks reject a reply.
#include "bus/frame.h"

#include <gtest/gtest.h>

#include <string>

namespace tovrik {
namespace {

// 0x4B37 is the published Modbus check value for these nine digits; empty input returns the
// starting value 0xFFFF untouched.
TEST(Crc16, ModbusCheckValueAndEmptyInput) {
  const std::string check = "123456789";
  EXPECT_EQ(Crc16_rtu_A001({reinterpret_cast<const uint8_t*>(check.data()), check.size()}), 0x4B37);
  EXPECT_EQ(Crc16_rtu_A001({}), 0xFFFF);
}

TEST(Crc16, SetCrc16StoresLowByteThenHighOverTheLastTwo) {
  // AA BB only reserve room for the CRC. They are overwritten and take no part in the sum, which
  // covers 01 80 alone.
  Bytes f{0x01, 0x80, 0xAA, 0xBB};
  SetCrc16(f);
  EXPECT_EQ(f, (Bytes{0x01, 0x80, 0x01, 0x80}));  // CRC of 01 80 is 0x8001
}

struct FrameCase {
  const char* what;
  Bytes built;
  Bytes expected;
};

// Values travel low byte first: 500 is 0x01F4 and goes out as F4 01, 5000 is 0x1388 and goes out
// as 88 13. The CRC closes each frame in the same order.
TEST(Frames, BuildersMatchTheReferenceFrames) {
  const FrameCase cases[] = {
      {"probe to board 1", probeFrame(1), {0x01, 0x80, 0x01, 0x80}},
      {"fixed read 0x40 carrying 500",
       fixReadFrame(1, 0x40, 500),
       {0x01, 0x40, 0xF4, 0x01, 0x87, 0x0C}},
      {"set frequency 0x30 to 5000",
       setFrequencyFrame(1, 0x30, 5000),
       {0x01, 0x30, 0x88, 0x13, 0x26, 0x1A}},
      {"start/stop to board 2", startStopFrame(2, 0x80), {0x02, 0x37, 0x80, 0x00, 0xD1, 0x92}},
      {"limit read 0x51 register 0x48",
       limitReadFrame(1, 0x01, 0x48),
       {0x01, 0x51, 0x48, 0x02, 0xE7, 0xC8}},
      {"limit write 0x61 register 0x48 value 0xF4",
       limitWriteFrame(1, 0x01, 0x48, 0xF4),
       {0x01, 0x61, 0x48, 0xF4, 0x67, 0x81}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.built, c.expected) << c.what;
}

TEST(Frames, SetFrequencyClampsFromAboveOnlyAndFixedReadNotAtAll) {
  // Picks the two value bytes, leaving out address, function code and CRC.
  auto ab = [](const Bytes& f) { return Bytes{f[2], f[3]}; };
  EXPECT_EQ(ab(setFrequencyFrame(1, 0x30, 6000)), (Bytes{0x88, 0x13}));
  // Negative input is not raised to zero: -1 goes out as its low 16 bits, FF FF.
  EXPECT_EQ(ab(setFrequencyFrame(1, 0x30, -1)), (Bytes{0xFF, 0xFF}));
  // 6000 is 0x1770, so the fixed read sends it unchanged as 70 17, where the frequency frame above
  // fell back to 5000.
  EXPECT_EQ(ab(fixReadFrame(1, 0x42, 6000)), (Bytes{0x70, 0x17}));
  // Every request still closes with a valid CRC after clamping.
  Bytes f = setFrequencyFrame(1, 0x30, 6000);
  EXPECT_EQ(Crc16_rtu_A001({f.data(), 4}), f[4] | (f[5] << 8));
}

// Byte 1 is the function code: 0x50 for reads or 0x60 for writes, combined with the configured
// 0x02.
TEST(Frames, LimitCodesOrTheConfiguredFunctionByte) {
  EXPECT_EQ(limitReadFrame(3, 0x02, 0x50)[1], 0x52);
  EXPECT_EQ(limitWriteFrame(3, 0x02, 0x50, 9)[1], 0x62);
}

TEST(ErrorValues, CarryTheirTextsAndAreDistinctByIdentity) {
  EXPECT_EQ(ErrTxResSize.text(), "TxSize:响应字节数不足");
  EXPECT_EQ(ErrTxAddrNotMatch.text(), "TxAddr:响应地址不符");
  EXPECT_EQ(ErrTxResDat.text(), "TxDisConn:响应数据错误");
  // A new error with the very same text is still a different error, so callers must compare
  // against the shared constants and not the wording.
  EXPECT_FALSE(ErrTxResSize.is(Error::make("TxSize:响应字节数不足")));
}

struct CheckCase {
  const char* what;
  Error got;
  Error want;  // empty: accepted
};

// A reply of the exact length a fixed read needs, with filler after the address; dropping one byte
// makes it too short.
Bytes fixed23(uint8_t addr) {
  Bytes r(23, 0x11);
  r[0] = addr;
  return r;
}

// Rows with several faults show which check wins. Three bytes from address 9 with code 0x52 give
// the size error; with a fourth byte the address error comes first, and only a matching address
// lets the wrong code show. FE EF is refused although length, address and code all fit.
TEST(ReplyChecks, RejectInTheOrderLengthAddressFixedBytes) {
  Bytes short22 = fixed23(1);
  short22.pop_back();
  const CheckCase cases[] = {
      {"fixed read ok", checkFixReadReply(fixed23(1), 1), {}},
      {"fixed read 22 bytes", checkFixReadReply(short22, 1), ErrTxResSize},
      {"fixed read nothing", checkFixReadReply({}, 1), ErrTxResSize},
      {"fixed read other address", checkFixReadReply(fixed23(2), 1), ErrTxAddrNotMatch},
      {"ok reply", checkOkReply(Bytes{1, 'O', 'K'}), {}},
      {"ok reply from address 0 still ok", checkOkReply(Bytes{0, 'O', 'K'}), {}},
      {"ok reply short", checkOkReply(Bytes{1, 'O'}), ErrTxResSize},
      {"ok reply wrong letters", checkOkReply(Bytes{1, 'O', 'X'}), ErrTxResDat},
      {"limit read wrong length and address",
       checkLimitReadReply(Bytes{9, 0x52, 0xFE}, 1, 0x51).second, ErrTxResSize},
      {"limit read wrong address and code",
       checkLimitReadReply(Bytes{9, 0x52, 0, 1}, 1, 0x51).second, ErrTxAddrNotMatch},
      {"limit read wrong code", checkLimitReadReply(Bytes{1, 0x52, 0, 1}, 1, 0x51).second,
       ErrTxResDat},
      {"limit read no-value marker",
       checkLimitReadReply(Bytes{1, 0x51, 0xFE, 0xEF}, 1, 0x51).second, ErrTxResDat},
  };
  for (const auto& c : cases) {
    // Compares by identity, so a rejection for another reason fails the row even though it is an
    // error too.
    if (c.want)
      EXPECT_TRUE(c.got.is(c.want)) << c.what << ": got " << c.got.text();
    else
      EXPECT_FALSE(c.got) << c.what << ": got " << c.got.text();
  }
}

// Replies carry the high byte first, unlike the request values: 01 F4 reads as 500 under code
// 0x50. Under 0x51 byte 2 is left out of the value, giving 0xF4, or 244.
TEST(ReplyChecks, LimitReadValueIsByte3ForCode51ElseBothBytes) {
  auto [v51, e51] = checkLimitReadReply(Bytes{1, 0x51, 0x01, 0xF4}, 1, 0x51);
  EXPECT_FALSE(e51);
  EXPECT_EQ(v51, 0xF4);
  auto [v50, e50] = checkLimitReadReply(Bytes{1, 0x50, 0x01, 0xF4}, 1, 0x50);
  EXPECT_FALSE(e50);
  EXPECT_EQ(v50, 500);
}

// Stricter than checkOkReply, which accepts address 0: here the address must match and a fourth
// byte is refused.
TEST(ReplyChecks, ProbeNeedsExactlyAddressOK) {
  EXPECT_TRUE(probeAccepted(Bytes{1, 'O', 'K'}, 1));
  EXPECT_FALSE(probeAccepted(Bytes{0, 'O', 'K'}, 1));
  EXPECT_FALSE(probeAccepted(Bytes{1, 'O'}, 1));
  EXPECT_FALSE(probeAccepted(Bytes{1, 'O', 'K', 0}, 1));
  EXPECT_FALSE(probeAccepted(Bytes{1, 'K', 'O'}, 1));
}

}  // namespace
}  // namespace tovrik
