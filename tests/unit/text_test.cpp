// The text readers every module shares: splitting at a separator (headers, records, forms,
// paths, cookies, Redis payloads), splitting at unescaped separators (allowlist, inverter
// lists), trimming, and whole decimal integers (frequencies, journal values, mirrored
// values, reply lengths, workbook addresses, thermocouple table).
#include "platform/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace tovrik {
namespace {

TEST(SplitAt, EveryPieceBetweenSeparatorsEmptyOnesIncluded) {
  using V = std::vector<std::string_view>;
  struct Case {
    std::string_view text, separator;
    V pieces;
  } cases[] = {
      {"a,b,c", ",", {"a", "b", "c"}},
      {"a,,b,", ",", {"a", "", "b", ""}},
      {"", ",", {""}},
      {",", ",", {"", ""}},
      {"abc", ",", {"abc"}},
      {"k::v||k2::||", "||", {"k::v", "k2::", ""}},
      {"a|b", "", {"a|b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " at " + std::string(c.separator));
    EXPECT_EQ(splitAt(c.text, c.separator), c.pieces);
  }
}

TEST(SplitUnescaped, ABackslashKeepsTheSeparatorInThePiece) {
  using V = std::vector<std::string>;
  struct Case {
    std::string_view text;
    V pieces;
  } cases[] = {
      {"a\\,b,c", {"a,b", "c"}},
      {"a,,b,", {"a", "", "b", ""}},
      {"", {""}},
      {"a\\", {"a\\"}},           // a final backslash stays
      {"a\\b,c", {"a\\b", "c"}},  // so does one before anything but the separator
      {"a\\\\,b", {"a\\,b"}},     // of two, the second escapes the comma
      {"\\,", {","}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(splitUnescaped(c.text, ','), c.pieces);
  }
  EXPECT_EQ(splitUnescaped("a\\_b_c", '_'), (V{"a_b", "c"}));
}

TEST(TrimBlanks, EveryKindOfBlankAtBothEndsNoneInside) {
  EXPECT_EQ(trimBlanks(" \t\r\n\v\fa b\t\f\v\n\r "), "a b");
  EXPECT_EQ(trimBlanks("  "), "");
  EXPECT_EQ(trimBlanks(""), "");
  EXPECT_EQ(trimBlanks("x"), "x");
}

TEST(ParseInt32, WholeDecimalWithinThirtyTwoBits) {
  struct Case {
    std::string_view text;
    std::optional<int32_t> value;
  } cases[] = {
      {"35", 35},
      {"+0036", 36},
      {"-5", -5},
      {"0", 0},
      {"-0", 0},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"0x10", std::nullopt},
      {"fast", std::nullopt},
      {"1e3", std::nullopt},
      {"3.5", std::nullopt},
      {"--5", std::nullopt},
      {"+-5", std::nullopt},
      {"-+5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseInt32(c.text), c.value) << c.text;
}

TEST(ParseDecimal, BeyondSixtyFourBitsIsNoNumberOrTheNearestEnd) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> refused, nearest;
  } cases[] = {
      {"256", 256, 256},
      {"-1", -1, -1},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"-9223372036854775808", INT64_MIN, INT64_MIN},
      {"9223372036854775808", std::nullopt, INT64_MAX},
      {"-9223372036854775809", std::nullopt, INT64_MIN},
      {"99999999999999999999999", std::nullopt, INT64_MAX},
      {"-99999999999999999999999", std::nullopt, INT64_MIN},
      {"99999999999999999999999x", std::nullopt, std::nullopt},  // still read to the end
      {"nine", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseDecimal(c.text), c.refused) << c.text;
    EXPECT_EQ(parseDecimal(c.text, Beyond64::kNearestEnd), c.nearest) << c.text;
  }
}

}  // namespace
}  // namespace tovrik
