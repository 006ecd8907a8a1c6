// The check of write spacing from arrival times at a reader that may wake late.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "support/played_board.h"

namespace tovrik::test {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// Arrivals at the given offsets (ms) from an arbitrary start.
std::vector<TimePoint> arrivals(std::initializer_list<int> ms) {
  std::vector<TimePoint> out;
  for (int m : ms) out.push_back(TimePoint{} + std::chrono::milliseconds(m));
  return out;
}

TEST(SpacingShortfall, OneLateWakeUpPassesAWriterEarlyOnAverageDoesNot) {
  struct Case {
    const char* what;
    std::vector<TimePoint> at;
    bool passes;
  } cases[] = {
      {"exactly spaced", arrivals({0, 250, 500, 750, 1000}), true},
      {"one arrival 140 ms late", arrivals({0, 390, 500, 750, 1000}), true},
      {"a late first arrival", arrivals({140, 250, 500, 750, 1000}), true},
      {"no spacing at all", arrivals({0, 5, 10, 15, 20}), false},
      {"one gap 160 ms short", arrivals({0, 250, 340, 590, 840}), false},
      {"every gap 20 ms short, seen over the run",
       arrivals({0, 230, 460, 690, 920, 1150, 1380, 1610, 1840}), false},
      {"nothing to compare", arrivals({0}), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!spacingShortfall(c.at, 250ms).has_value(), c.passes) << c.what;
  }
}

}  // namespace
}  // namespace tovrik::test
