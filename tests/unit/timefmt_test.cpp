/*
 * Formats fixed instants under chosen time zones, so the expected texts don't depend on the
 * machine. Tests must call zone() before formatting, because the zone belongs to the whole
 * process. The fixture saves TZ beforehand and sets it again afterwards.
 */
#include "platform/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace tovrik {
namespace {

// 2019-11-07 04:00:00.042123 UTC
WallTime sample() {
  return WallTime(std::chrono::microseconds(1573099200LL * 1000000 + 42123));
}

class TimeFmt : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = getenv("TZ") ? getenv("TZ") : ""; }
  void TearDown() override {
    setenv("TZ", saved_.c_str(), 1);
    tzset();
  }
  void zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  std::string saved_;
};

TEST_F(TimeFmt, FormsInAZoneEastOfUtc) {
  // POSIX counts offsets westward, so CST-8 lies eight hours east of UTC.
  zone("CST-8");
  EXPECT_EQ(isoTime(sample()), "2019-11-07T12:00:00+08:00");
  EXPECT_EQ(dateTimeText(sample()), "2019-11-07 12:00:00");
  EXPECT_EQ(ymdText(sample()), "20191107");
  EXPECT_EQ(clockMillisText(sample()), "12:00:00.042");
  EXPECT_EQ(clockMicrosText(sample()), "12:00:00.042123");
  EXPECT_EQ(slashDateText(sample()), "2019/11/07");
}

TEST_F(TimeFmt, UtcIsWrittenAsZAndWestHasANegativeOffset) {
  zone("UTC0");
  EXPECT_EQ(isoTime(sample()), "2019-11-07T04:00:00Z");
  zone("EST+5");
  EXPECT_EQ(isoTime(sample()), "2019-11-06T23:00:00-05:00");
}

TEST_F(TimeFmt, MillisecondsAreTruncatedNotRounded) {
  zone("UTC0");
  // Rounding would give 1000 milliseconds and spill into the next second.
  WallTime t(std::chrono::microseconds(1573099200LL * 1000000 + 999999));
  EXPECT_EQ(clockMillisText(t), "04:00:00.999");
  WallTime five(std::chrono::microseconds(1573099200LL * 1000000 + 5000));
  EXPECT_EQ(clockMillisText(five), "04:00:00.005");
}

}  // namespace
}  // namespace tovrik
