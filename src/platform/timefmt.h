// Time texts used across the system, all in local time: ISO-8601 to the second with a
// numeric zone offset ("Z" for UTC), "yyyy-mm-dd hh:mm:ss", "yyyymmdd", "hh:mm:ss.mmm".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace tovrik {

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;
// A wall clock that tests can steer; production code passes systemNow.
using NowFn = std::function<WallTime()>;
inline WallTime systemNow() {
  return WallClock::now();
}

// Unix seconds of a wall time.
inline int64_t unixSeconds(WallTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string isoTime(WallTime t);          // 2019-11-07T12:00:00+08:00
std::string dateTimeText(WallTime t);     // 2019-11-07 12:00:00
std::string ymdText(WallTime t);          // 20191107
std::string clockMillisText(WallTime t);  // 12:00:00.042 (milliseconds truncated)
std::string slashDateText(WallTime t);    // 2019/11/07
std::string clockText(WallTime t);        // 12:00:00
std::string clockMicrosText(WallTime t);  // 12:00:00.042123
std::string stampText(WallTime t);        // 20191107-120000 (for file names)

}  // namespace tovrik
