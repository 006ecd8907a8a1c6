// The data auto-save: once a minute the whole store goes as one time-stamped JSON line into
// a data file named after the boilers this installation polls.
#include <filesystem>

#include "plant/gl.h"
#include "platform/append_file.h"
#include "platform/logs.h"
#include "platform/task_table.h"
#include "services/updata.h"

namespace tovrik {

std::string AutoSaveDatName(const std::vector<int>& addrs) {
  for (int a : addrs)
    if (a == 1 || a == 2) return "gl12-ls.dat";
  return "gl45-ls.dat";
}

std::string AutoSaveDatLine(WallTime t, const std::string& dump) {
  return isoTime(t) + " " + dump + "\n";
}

void AutoSaveDat(const std::string& path, const Rtd& store, std::chrono::milliseconds period,
                 std::stop_token stop, WriteWatch* watch) {
  consolePrintln("start AutoSaveDat: ", path);
  // Ticks keep to the grid of the start, so the lines do not drift by the time each append
  // takes; a tick missed while the task was held up is dropped, not made up in a burst.
  using Clock = std::chrono::steady_clock;
  if (period <= std::chrono::milliseconds::zero()) period = std::chrono::milliseconds(1);
  Clock::time_point next = Clock::now() + period;
  for (;;) {
    if (!sleepUnlessStopped(next - Clock::now(), stop)) return;
    const WallTime tick = WallClock::now();
    (void)AppendFile(path, AutoSaveDatLine(tick, store.StringJson()), watch);
    next += period;
    const Clock::time_point now = Clock::now();
    if (next <= now) next += ((now - next) / period + 1) * period;
  }
}

std::string AutoSaveDatPath(const std::string& dir4Dat, const BoilerList& boilers) {
  std::vector<int> addrs;
  for (const auto& gl : boilers) addrs.push_back(gl->addr());
  return (std::filesystem::path(dir4Dat) / AutoSaveDatName(addrs)).lexically_normal().string();
}

}  // namespace tovrik
