// Packed aggregates: what goes in comes out, extremes included; a blob that is not one of
// ours is refused rather than read as numbers.
#include "services/history_codec.h"

#include <gtest/gtest.h>

#include <climits>

namespace tovrik {
namespace {

// The cases cover an empty list, the last slot of the hour, negative values and both ends of the
// 64-bit range, where computing differences could overflow.
TEST(HistoryCodec, EntriesComeBackAsPacked) {
  const std::vector<std::vector<AggEntry>> cases = {
      {},
      {{0, 5, 50, 5}},
      {{0, 850, 8512, 853}, {1, 851, 8520, 853}, {2, 851, 8520, 853}, {59, -3, -25, 0}},
      {{3, INT64_MIN, 0, INT64_MAX}, {4, INT64_MAX, INT64_MIN, INT64_MIN}},
  };
  for (const auto& entries : cases) {
    for (bool deflate : {true, false}) {
      // Unpacking is not told whether deflate was used, so the blob itself has to carry that.
      auto back = unpackAggEntries(packAggEntries(entries, deflate));
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, entries);
    }
  }
}

TEST(HistoryCodec, ASteadyHourPacksSmall) {
  std::vector<AggEntry> hour;
  for (int slot = 0; slot < 60; ++slot) hour.push_back({slot, 853, 8530, 853});
  // Sixty equal entries have to fit in about half a byte each.
  EXPECT_LT(packAggEntries(hour).size(), 32u);
}

TEST(HistoryCodec, ForeignBlobsAreRefused) {
  std::string good = packAggEntries({{0, 1, 10, 1}, {1, 2, 20, 2}});
  std::string truncated = good.substr(0, good.size() - 2);
  std::string otherForm = good;
  // The first byte tells the form of the blob, and 7 is not a known one.
  otherForm[0] = 7;
  // Packed without deflate so that bytes can be appended: they add an entry after slot 59, the
  // last minute. The explicit length keeps the zero bytes in the string.
  std::string pastTheHour = packAggEntries({{59, 1, 10, 1}}, false) + std::string("\x01\0\0\0", 4);
  for (const std::string& blob :
       {truncated, otherForm, pastTheHour, std::string("x"), std::string(40, '\xff')})
    EXPECT_FALSE(unpackAggEntries(blob)) << blob.size();
}

TEST(HistoryCodec, PutKeepsSlotOrderAndReplaces) {
  std::vector<AggEntry> e;
  putAggEntry(e, {5, 1, 10, 1});
  putAggEntry(e, {2, 2, 20, 2});
  // A second entry for slot 5 replaces the first; the two are not merged.
  putAggEntry(e, {5, 3, 30, 3});
  EXPECT_EQ(e, (std::vector<AggEntry>{{2, 2, 20, 2}, {5, 3, 30, 3}}));
}

}  // namespace
}  // namespace tovrik
