// Local-time formatting through localtime_r, so TZ in the environment is honoured.
#include "platform/timefmt.h"

#include <ctime>

#include <fmt/format.h>

namespace tovrik {
namespace {

// Turns a wall time into local calendar text. split does the work the formatters share: it parts
// whole seconds from the microseconds within them and lets localtime_r fill the calendar fields.
// Each formatter calls it afresh and prints its own choice of fields, so nothing is kept between
// calls.
struct Parts {
  std::tm tm{};
  long long subMicros = 0;  // microseconds within the second, never negative
};

Parts split(WallTime t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  long long secs = us / 1000000;
  long long rem = us % 1000000;
  // Division rounds toward zero, so a time before 1970 can leave a negative remainder: -1
  // microsecond gives second 0 and remainder -1, corrected here to second -1 and 999999.
  if (rem < 0) {
    rem += 1000000;
    secs -= 1;
  }
  Parts p;
  std::time_t tt = static_cast<std::time_t>(secs);
  localtime_r(&tt, &p.tm);
  p.subMicros = rem;
  return p;
}

}  // namespace

std::string isoTime(WallTime t) {
  Parts p = split(t);
  std::string zone;
  // Seconds east of UTC at this very moment, daylight saving included, so one zone can give
  // different offsets over the year.
  long off = p.tm.tm_gmtoff;
  if (off == 0) {
    zone = "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    // Made positive before dividing, so the sign appears once: -12600 gives "-03:30".
    if (off < 0) off = -off;
    zone = fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}", p.tm.tm_year + 1900,
                     p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec, zone);
}

std::string dateTimeText(WallTime t) {
  Parts p = split(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", p.tm.tm_year + 1900,
                     p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
}

std::string ymdText(WallTime t) {
  Parts p = split(t);
  return fmt::format("{:04d}{:02d}{:02d}", p.tm.tm_year + 1900, p.tm.tm_mon + 1, p.tm.tm_mday);
}

std::string stampText(WallTime t) {
  Parts p = split(t);
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                     p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
}

std::string clockMillisText(WallTime t) {
  Parts p = split(t);
  // Dividing drops the rest instead of rounding: 999999 microseconds print as .999 and never carry
  // into the next second.
  return fmt::format("{:02d}:{:02d}:{:02d}.{:03d}", p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec,
                     p.subMicros / 1000);
}

std::string slashDateText(WallTime t) {
  Parts p = split(t);
  return fmt::format("{:04d}/{:02d}/{:02d}", p.tm.tm_year + 1900, p.tm.tm_mon + 1, p.tm.tm_mday);
}

std::string clockText(WallTime t) {
  Parts p = split(t);
  return fmt::format("{:02d}:{:02d}:{:02d}", p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
}

std::string clockMicrosText(WallTime t) {
  Parts p = split(t);
  return fmt::format("{:02d}:{:02d}:{:02d}.{:06d}", p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec,
                     p.subMicros);
}

}  // namespace tovrik
