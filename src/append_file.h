// AppendFile: the one way the data files of the system (control journal, energy records,
// minute dump, weather archive) grow. Built on the platform's appender, it reports what went
// wrong in the error log so that callers may ignore the result.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace tovrik {

// Appends `dat` to `file`, creating the file rw-r--r-- when it does not exist; the file is
// opened and closed within the call. A failure is written to the error log ("打开文件失败："
// or "写文件失败：", the path and the reason) and returned; the next call simply tries again.
Error AppendFile(const std::string& file, std::string_view dat);

}  // namespace tovrik
