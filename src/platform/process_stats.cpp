// The process's figures from /proc and getrusage (Linux).
#include "platform/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace tovrik {

namespace {

std::optional<uint64_t> residentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return std::nullopt;
  unsigned long long size = 0, resident = 0;
  const bool ok = std::fscanf(f, "%llu %llu", &size, &resident) == 2;
  std::fclose(f);
  if (!ok) return std::nullopt;
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::optional<uint64_t> openFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  uint64_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the descriptor of the listing itself
}

// Seconds since the epoch at which the system booted ("btime" of /proc/stat).
std::optional<double> bootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      double t = 0;
      if (in >> t) return t;
      return std::nullopt;
    }
    in.ignore(1 << 16, '\n');
  }
  return std::nullopt;
}

// The process's start in clock ticks after boot: field 22 of /proc/self/stat. The command
// name (field 2) may hold spaces and parentheses, so fields are counted after its last ")".
std::optional<double> startTicks() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return std::nullopt;
  }
  return std::stod(field);
}

std::optional<double> startTimeUnix() {
  std::optional<double> boot = bootTime();
  std::optional<double> ticks = startTicks();
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (!boot || !ticks || hz <= 0) return std::nullopt;
  return *boot + *ticks / static_cast<double>(hz);
}

}  // namespace

ProcessStats readProcessStats() {
  ProcessStats s;
  s.residentBytes = residentBytes();
  s.openFds = openFds();
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    s.maxFds = static_cast<uint64_t>(lim.rlim_cur);
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) == 0) {
    s.cpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                   static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  // The start does not change: read once.
  static const std::optional<double> started = startTimeUnix();
  s.startTimeUnix = started;
  return s;
}

}  // namespace tovrik
