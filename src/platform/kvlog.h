// A structured logger writing one key=value record per line:
//   time="2019-11-07T12:00:00+08:00" level=info msg="..." func=... file="...:12"
// A value is written bare when it is empty or made only of ASCII letters, digits and
// - . _ / @ ^ +; otherwise it is double-quoted with escapes (see kvQuote).
#pragma once

#include <cstdio>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "platform/timefmt.h"

namespace tovrik {

// The value as a record shows it: bare or quoted.
std::string kvValue(std::string_view value);

class KvLogger {
 public:
  explicit KvLogger(NowFn now = systemNow);

  // Send records to this file (not owned; nullptr makes every record fail, reported on
  // standard error as "Failed to write to log, <error>").
  void setOutput(std::FILE* out);
  // With caller reporting on, records carry func and file fields.
  void setReportCaller(bool on);

  void info(std::string_view msg, const std::source_location& where);

 private:
  std::mutex mu_;
  std::FILE* out_;
  bool reportCaller_ = false;
  bool outputSet_ = false;
  NowFn now_;
};

}  // namespace tovrik
