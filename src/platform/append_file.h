// AppendFile: the one way the data files of the system (control journal, energy records,
// minute dump, weather archive) grow. Built on the platform's appender, it reports what went
// wrong in the error log so that callers may ignore the result.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace tovrik {

// Who hears of every append's outcome (the alarms service raises and clears a file's alarm).
class WriteWatch {
 public:
  virtual ~WriteWatch() = default;
  // A file could not be written / was written again.
  virtual void FileFailed(const std::string& path, const std::string& why) = 0;
  virtual void FileWritten(const std::string& path) = 0;
};

// Appends `dat` to `file`, creating the file rw-r--r-- when it does not exist; the file is
// opened and closed within the call. Every failure is returned, and the next call simply
// tries again. The error log hears of a file's outage once at each end: the failure that
// began it ("打开文件失败：" or "写文件失败：", the path and the reason) and the first append
// that ends it ("写文件恢复：", the path, "丢失行数:" and the count of records lost). `watch`,
// when given, hears of every outcome.
Error AppendFile(const std::string& file, std::string_view dat, WriteWatch* watch = nullptr);

}  // namespace tovrik
