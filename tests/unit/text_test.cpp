// The splitting of texts at a separator that the parsers of headers, records, forms,
// paths, cookies and Redis payloads share.
#include "platform/text.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tovrik
