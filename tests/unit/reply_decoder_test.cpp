// Reply decoding, header parsing quirks, no-value markers, correction formulas and the
// correction step, checked against the plant's worked examples.
#include "plant/reply_decoder.h"

#include <gtest/gtest.h>

#include <climits>

#include "plant/rdoReader.h"

namespace tovrik {
namespace {

using Bytes = std::vector<uint8_t>;

DatValue I(int32_t v) {
  return v;
}
DatValue S(const char* s) {
  return std::string(s);
}

Error decode(const std::string& header, const Bytes& res, DatMap& out, ErrTimesMap& errtimes,
             int maxTimes = 5) {
  return DecodeDat(res.data(), res.size(), ResHdr::Parse(header), out, errtimes, maxTimes);
}

struct DecodeCase {
  std::string header;
  Bytes res;
  DatMap want;
};

TEST(DecodeDat, WorkedExamplesAndTypeLetters) {
  const Bytes ab = {0x92, 0xA4};  // LE word A492, BE word 92A4
  const std::vector<DecodeCase> cases = {
      {"2-,l1_glgs_wd:2,a:2,b:2u,c:2U,1,d:1u",
       {0x01, 0x40, 0x2C, 0x01, 0x38, 0xFF, 0x38, 0xFF, 0x38, 0xFF, 0x90, 0x90},
       {{"l1_glgs_wd", I(300)},
        {"a", I(-200)},
        {"b", I(65336)},
        {"c", I(14591)},
        {"d0a", I(-112)},
        {"d", I(144)}}},
      {"2-,4,v:2", {0x01, 0x42, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, {{"v", I(21828)}}},
      {"2-,10-,v:2",
       {0x01, 0x42, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55},
       {{"d02", I(0)}, {"v", I(8721)}}},
      // Count 2: none/i little-endian signed, I big-endian signed, other lower-case
      // letters little-endian unsigned, other upper-case big-endian unsigned.
      {"k:2", ab, {{"k", I(-23406)}}},
      {"k:2i", ab, {{"k", I(-23406)}}},
      {"k:2I", ab, {{"k", I(-27996)}}},
      {"k:2u", ab, {{"k", I(42130)}}},
      {"k:2z", ab, {{"k", I(42130)}}},
      {"k:2U", ab, {{"k", I(37540)}}},
      {"k:2Z", ab, {{"k", I(37540)}}},
      // Count 1: no byte order; upper-case letters other than I are unsigned.
      {"k:1", ab, {{"k", I(-110)}}},
      {"k:1i", ab, {{"k", I(-110)}}},
      {"k:1I", ab, {{"k", I(-110)}}},
      {"k:1u", ab, {{"k", I(146)}}},
      {"k:1U", ab, {{"k", I(146)}}},
      // Skips move the offset, their name is ignored; counts 3..9 and 11.. yield nothing
      // but move the offset too.
      {"x:1-,k:1u", ab, {{"k", I(0xA4)}}},
      {"3,k:1u", {0, 0, 0, 7}, {{"k", I(7)}}},
      {"11,k:1u", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}, {{"k", I(9)}}},
      // A key written twice keeps the later value.
      {"k:1u,k:1u", {1, 2}, {{"k", I(2)}}},
      // Skips and other counts may run past the end of the reply.
      {"k:1u,30-,9", {5}, {{"k", I(5)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    DatMap out;
    ErrTimesMap errtimes;
    EXPECT_FALSE(decode(c.header, c.res, out, errtimes));
    EXPECT_EQ(out, c.want);
  }
}

struct ItemCase {
  std::string item;
  std::string key;
  int64_t count;
  char type;
};

TEST(ResHdr, ItemPatternIsSearchedWithItsQuirks) {
  const std::vector<ItemCase> cases = {
      {"t1:20", "t1", 2, 0},  // the 0 is no type letter
      {"t1:0", "d00", 1, 0},  // the name's 1 is taken as the count
      {"t1: 2", "d00", 1, 0},
      {"a:b:2", "b", 2, 0},
      {"10-", "d00", 1, 0},  // signed count-1 item, not a skip
      {"-2", "d00", 2, 0},
      {"2-", "d00", 2, '-'},
      {"x:12", "x", 12, 0},
      {"  v:2U  ", "v", 2, 'U'},
      {"k:2uX", "k", 2, 'u'},
      {"名字:2", "d00", 2, 0},  // a name of other than word characters is not a name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    ResHdr h = ResHdr::Parse(c.item);
    ASSERT_FALSE(h.err) << h.err.text();
    ASSERT_EQ(h.items.size(), 1u);
    EXPECT_EQ(h.items[0].key, c.key);
    EXPECT_EQ(h.items[0].count, c.count);
    EXPECT_EQ(h.items[0].type, c.type);
  }

  // Unnamed keys are the offset in at least two lower-case hex digits.
  ResHdr h = ResHdr::Parse("5-,5-,1,244-,1,1");
  ASSERT_FALSE(h.err);
  EXPECT_EQ(h.items[2].key, "d0a");
  EXPECT_EQ(h.items[4].key, "dff");
  EXPECT_EQ(h.items[5].key, "d100");
}

TEST(ResHdr, AnItemThatDoesNotMatchIsAConfigurationError) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "第0数据项格式错误:"},        {"2-,,v:2", "第1数据项格式错误:"},
      {"2-,v:2,", "第2数据项格式错误:"}, {"2-, x:q ", "第1数据项格式错误:x:q"},
      {"2-,0", "第1数据项格式错误:0"},
  };
  for (const auto& [header, message] : cases) {
    SCOPED_TRACE(header);
    ResHdr h = ResHdr::Parse(header);
    ASSERT_TRUE(h.err);
    EXPECT_EQ(h.err.text(), message);
    DatMap out{{"stale", I(1)}};
    ErrTimesMap errtimes;
    EXPECT_TRUE(DecodeDat(Bytes(23, 0).data(), 23, h, out, errtimes, 5).is(h.err));
    EXPECT_TRUE(out.empty());
  }
}

TEST(DecodeDat, AValueBeyondTheReplyFailsTheWholeReplyWithoutCounting) {
  DatMap out;
  ErrTimesMap errtimes;
  Error err = decode("2-,v:2", {0x01, 0x40, 0x05}, out, errtimes);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "第1数据项格式错误:v:2");

  // A marker item before the failing one must not count: the reply is skipped whole.
  err = decode("2-,m:2,k:1u,v:2", {0x01, 0x41, 0xEF, 0xFE, 0x07}, out, errtimes, 0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "第3数据项格式错误:v:2");
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(errtimes.empty());
}

TEST(DecodeDat, MarkersAppearOnlyAfterTheThresholdIsPassed) {
  const std::string header = "2-,x:2,y:2,z:2I,w:2I,n:1u";
  const Bytes res = {0x01, 0x41, 0xEF, 0xFE, 0xEE, 0xFE, 0xFE, 0xEF, 0xEF, 0xFE, 0xFE};
  ErrTimesMap errtimes;
  for (int i = 1; i <= 5; ++i) {
    DatMap out;
    ASSERT_FALSE(decode(header, res, out, errtimes));
    // EF FE read big-endian is no marker; count-1 items never are.
    EXPECT_EQ(out, (DatMap{{"w", I(-4098)}, {"n", I(0xFE)}})) << "decode " << i;
  }
  DatMap out;
  ASSERT_FALSE(decode(header, res, out, errtimes));
  EXPECT_EQ(
      out,
      (DatMap{{"x", S("-X-")}, {"y", S("-#-")}, {"z", S("-X-")}, {"w", I(-4098)}, {"n", I(0xFE)}}));
  EXPECT_EQ(errtimes.at("x"), 6);
  EXPECT_FALSE(errtimes.contains("w"));
}

TEST(DecodeDat, MarkerCountsSurviveGoodValuesAndAreSharedByKeyText) {
  ErrTimesMap errtimes;
  DatMap out;
  // Two boilers' headers naming the same key share one counter, and values decoded in
  // between do not reset it.
  ASSERT_FALSE(decode("t:2", {0xEF, 0xFE}, out, errtimes, 2));
  EXPECT_TRUE(out.empty());
  ASSERT_FALSE(decode("2-,t:2", {1, 2, 0x10, 0x00}, out, errtimes, 2));
  EXPECT_EQ(out, (DatMap{{"t", I(16)}}));
  ASSERT_FALSE(decode("2-,t:2", {1, 2, 0xEE, 0xFE}, out, errtimes, 2));
  EXPECT_TRUE(out.empty());
  ASSERT_FALSE(decode("t:2", {0xEE, 0xFE}, out, errtimes, 2));
  EXPECT_EQ(out, (DatMap{{"t", S("-#-")}}));
  EXPECT_EQ(errtimes.at("t"), 3);
}

struct ParseIntCase {
  std::string text;
  int32_t want;
};

TEST(ParseInt, FormsSaturationAndInvalidText) {
  const std::vector<ParseIntCase> cases = {
      {"", 0},
      {"   ", 0},
      {"5", 5},
      {" +5 ", 5},
      {"-5", -5},
      {"0x10", 16},
      {"0X1f", 31},
      {"1AH", 26},
      {"1ah", 26},
      {"0x", 0},  // "+0x" and "+H" add nothing
      {"H", 0},
      {"0x7FFFFFFF", INT32_MAX},
      {"0x80000000", INT32_MIN},  // same bits as signed
      {"FFFFFFFFh", -1},
      {"0x100000000", -1},  // more than 32 bits
      {"123456789ABCDEFh", -1},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-2147483649", INT32_MIN},
      {"99999999999999999999999", INT32_MAX},
      {"12a", 0},
      {"0x1G", 0},
      {"1 2", 0},
      {"--5", 0},
      {"+", 0},
      {"0x-5", 0},
      {"-0x5", 0},
      {"0x1AH", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseInt(c.text), c.want) << '"' << c.text << '"';
}

struct CalcCase {
  int32_t x;
  std::string formula;
  int32_t want;
};

TEST(Calc, OperationsWrapAroundAndDivisionByZeroChangesNothing) {
  const std::vector<CalcCase> cases = {
      {300, "*11,/10,-5", 325},
      {-200, "/-1", 200},
      {5, "+0x10", 21},
      {5, "+1AH", 31},
      {30, "*10, /2", 300},  // an operation beginning with a blank does nothing
      {7, "/2", 3},
      {-7, "/2", -3},
      {2147483647, "+1", INT32_MIN},
      {INT32_MIN, "-1", INT32_MAX},
      {65536, "*65536", 0},
      {INT32_MIN, "/-1", INT32_MIN},
      {INT32_MIN, "/ -1", INT32_MIN},
      {9, "/0", 9},
      {9, "/", 9},
      {9, "/abc", 9},
      {9, "*abc", 9},  // a number that is not one does nothing, rather than multiply by 0
      {9, "*", 9},
      {9, "", 9},
      {9, "*2,,+1", 19},
      {9, "x5", 9},
      {9, "+0x", 9},
      {9, "+H", 9},
      {9, "+", 9},
  };
  for (const auto& c : cases) EXPECT_EQ(calc(c.x, c.formula), c.want) << c.x << " " << c.formula;
}

class Correction : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { (void)RdoTable(); }
};

TEST_F(Correction, CombinedExampleWithAThermocoupleKey) {
  DatMap dats;
  ErrTimesMap errtimes;
  ASSERT_FALSE(
      decode("2-,l1_glgs_wd:2,l1_t1:2", {0x01, 0x40, 0x2C, 0x01, 0x15, 0x10}, dats, errtimes));
  EXPECT_EQ(dats, (DatMap{{"l1_glgs_wd", I(300)}, {"l1_t1", I(4117)}}));
  CorrectDats(dats, {{"l1_glgs_wd", "+5"}, {"l1_t1", "+0"}}, "l1_t1,l1_t2");
  EXPECT_EQ(dats, (DatMap{{"l1_glgs_wd:0", I(300)},
                          {"l1_glgs_wd", I(305)},
                          {"l1_t1:0", I(4117)},
                          {"l1_t1:1", I(4117)},
                          {"l1_t1", I(1005)}}));
}

TEST_F(Correction, OnlyIntegersWithAFormulaAreTouched) {
  DatMap dats{{"m", S("-X-")},   // marker with a formula: stays, no :0
              {"plain", I(7)},   // no formula
              {"t2", I(4096)},   // thermocouple key without formula: not converted
              {"L1_x", I(1)},    // formulas are found by exact, case-sensitive key
              {"t1", I(4000)}};  // substring of rdoDats "t10": counts as thermocouple
  CorrectDats(dats, {{"m", "+1"}, {"l1_x", "+1"}, {"t1", "+96"}}, "t10,t2");
  EXPECT_EQ(dats, (DatMap{{"m", S("-X-")},
                          {"plain", I(7)},
                          {"t2", I(4096)},
                          {"L1_x", I(1)},
                          {"t1:0", I(4000)},
                          {"t1:1", I(4096)},
                          {"t1", I(1000)}}));
}

}  // namespace
}  // namespace tovrik
