// The four report sinks: the console (stdout), the debug log (a line logger that normal
// mode discards), the error log `logErr` (key=value records in a file) and the
// transmission log `logTx` (a MyFileLog rotated by calendar day), plus InitLog, which
// points them at their files once the configuration is loaded.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "platform/kvlog.h"
#include "platform/text.h"
#include "platform/timefmt.h"
#include "platform/write_outage.h"

namespace tovrik {

// printf-style formatting for the report sinks (kept as its own name for the macros; the
// fallback for a format that does not fit its values lives in sprintf).
template <class... A>
std::string logSprintf(std::string_view format, const A&... args) {
  return tovrik::sprintf(format, args...);
}

// ---- console ---------------------------------------------------------------------------

// One write to standard output per call, so a line is never split by another task.
void consoleWrite(std::string_view text);

template <class... A>
void consolePrintln(const A&... values) {
  consoleWrite(joinSpaced(values...) + "\n");
}
template <class... A>
void consolePrintf(std::string_view format, const A&... args) {
  consoleWrite(logSprintf(format, args...));
}

// ---- debug log -------------------------------------------------------------------------

// A line logger in the manner of a classic "log" package: prefix, then a header made of the
// enabled fields, then the text; a newline is added when the text lacks one.
class LineLogger {
 public:
  enum Flags : unsigned {
    kDate = 1,          // yyyy/mm/dd
    kTime = 2,          // hh:mm:ss
    kMicroseconds = 4,  // hh:mm:ss.uuuuuu (implies the time)
    kShortFile = 8,     // base name of the source file ":" line ": "
  };
  using Sink = std::function<void(std::string_view)>;

  // Writes to standard error with date and time, no prefix.
  LineLogger();
  // A null sink discards every line without formatting it.
  void setSink(Sink sink);
  void setFlags(unsigned flags);
  void setPrefix(std::string prefix);
  void setClock(NowFn now);
  bool discards() const { return discards_.load(std::memory_order_relaxed); }

  // All of the above at once, for whoever changes the logger for a while and puts it back.
  struct Settings {
    Sink sink;
    unsigned flags = 0;
    std::string prefix;
    NowFn now;
  };
  Settings settings() const;
  void apply(Settings settings);

  void write(std::string_view text, const std::source_location& where);

 private:
  mutable std::mutex mu_;
  Sink sink_;
  std::atomic<bool> discards_{false};
  unsigned flags_;
  std::string prefix_;
  NowFn now_;
};

// The system-wide debug log. At start it writes to standard error with date and time.
LineLogger& debugLog();

// Format a debug line only when somebody will read it: normal mode discards the debug log
// and the bus cycle must not pay for hex dumps nobody sees.
#define DLOG_PRINTLN(...)                                           \
  do {                                                              \
    if (!::tovrik::debugLog().discards())                           \
      ::tovrik::debugLog().write(::tovrik::joinSpaced(__VA_ARGS__), \
                                 std::source_location::current());  \
  } while (0)
#define DLOG_PRINTF(...)                                            \
  do {                                                              \
    if (!::tovrik::debugLog().discards())                           \
      ::tovrik::debugLog().write(::tovrik::logSprintf(__VA_ARGS__), \
                                 std::source_location::current());  \
  } while (0)

// ---- error log -------------------------------------------------------------------------

// `logErr`: the structured logger whose records go to the error-log file. Only "info"
// records are ever written. The caller is captured by the macros below. It lives until
// the process ends, so tasks still running during exit can use it.
extern KvLogger& logErr;

#define LOGERR_PRINTLN(...) \
  ::tovrik::logErr.info(::tovrik::joinSpaced(__VA_ARGS__), std::source_location::current())
#define LOGERR_PRINTF(...) \
  ::tovrik::logErr.info(::tovrik::logSprintf(__VA_ARGS__), std::source_location::current())

// ---- transmission log ------------------------------------------------------------------

// One log file rotated by calendar day: at the first line of a new day the live file is
// moved to "<path>-<yyyymmdd of its own day>" and a new one begun. Each line is one
// unbuffered write, so a crash loses nothing already logged; a line the disk took only in
// part is cut off again. A write outage (WriteOutage) costs the error log two records, not
// one per bus exchange: the first line that cannot be written ("写文件失败：") and the first
// one written with room back on the disk, with the count of lines lost ("写文件恢复：").
class MyFileLog {
 public:
  explicit MyFileLog(std::string filepath, NowFn now = systemNow);
  ~MyFileLog();
  MyFileLog(const MyFileLog&) = delete;
  MyFileLog& operator=(const MyFileLog&) = delete;

  // A new path closes the live file; the next line looks the new path up afresh.
  void setFilepath(std::string filepath);
  std::string filepath() const;

  // The format text carries its own "\n"; none is added.
  template <class... A>
  void Printf(std::string_view format, const A&... args) {
    writeLine([&] { return logSprintf(format, args...); });
  }
  template <class... A>
  void Println(const A&... values) {
    writeLine([&] { return joinSpaced(values...) + "\n"; });
  }

 private:
  void writeLine(const std::function<std::string()>& text);
  int getFile();  // with lck_ held; the live file's descriptor or -1
  void openLive();

  std::string filepath_;
  int fd_ = -1;
  std::shared_ptr<std::mutex> lck_;
  std::string ymd_;
  NowFn now_;
  WriteOutage outage_;
};

// Lives until the process ends, so tasks still running during exit can use it.
extern MyFileLog& logTx;

// Points the debug, error and transmission logs at their files in the log directory `dir`:
// the error log "<programName>.log.<yyyymmdd of startedAt>" (the day the process started)
// and "tx.log". Normal mode only, once the configuration has named the directory.
void InitLog(const std::string& dir, std::string_view programName, WallTime startedAt);

}  // namespace tovrik
