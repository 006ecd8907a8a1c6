// A structured logger writing one key=value record per line:
//   time="2019-11-07T12:00:00+08:00" level=info msg="..." func=... file="...:12"
// A value is written bare when it is empty or made only of ASCII letters, digits and
// - . _ / @ ^ +; otherwise it is double-quoted with escapes (see kvValue).
#pragma once

#include <cstdio>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "platform/timefmt.h"
#include "platform/write_outage.h"

namespace tovrik {

// The value as a record shows it: bare, or double-quoted with \" \\ \n \t \r \a \b \f \v,
// \xhh for other control characters and for bytes that are not UTF-8, \uhhhh (\Uhhhhhhhh
// beyond 16 bits) for other characters that are not printable; printable characters,
// Chinese included, as they are.
std::string kvValue(std::string_view value);

// Is the code point a printable character: a letter, mark, number, punctuation or symbol,
// or the ASCII space (no other space, no control or format character)?
bool isPrintableRune(char32_t r);

// A readable qualified name from a compiler's function signature: return type, parameter
// lists and qualifiers dropped, "void tovrik::GuoLu::Init() const" -> "tovrik::GuoLu::Init".
std::string callerFunction(std::string_view signature);

class KvLogger {
 public:
  // Records go to standard error until setOutput says otherwise.
  explicit KvLogger(NowFn now = systemNow);

  // Send records to this file (not owned), each in one write at its end; a record the file
  // took only in part is cut off again. `name` is the path shown in write failures. A
  // record that cannot be written (nullptr makes every record fail) is written to standard
  // output, so the console keeps what the file lost. The file's write outage (WriteOutage)
  // is reported on standard error once, when it begins, as "Failed to write to log,
  // <error>"; when it ends the file's first record is its recovery record ("写文件恢复：",
  // `name`, "丢失行数:" and the count of records lost).
  void setOutput(std::FILE* out, std::string name = {});
  // With caller reporting on, records carry func and file fields.
  void setReportCaller(bool on);
  void setClock(NowFn now);

  void info(std::string_view msg, const std::source_location& where);

 private:
  std::string format(std::string_view msg, const std::source_location& where) const;

  std::mutex mu_;
  std::FILE* out_;
  std::string outName_;
  bool reportCaller_ = false;
  NowFn now_;
  WriteOutage outage_;
};

}  // namespace tovrik
