// AppendFile over the platform's appender, with its failures in the error log.
#include "append_file.h"

#include "logs.h"
#include "plant_alarms.h"
#include "platform/file_append.h"

namespace tovrik {

Error AppendFile(const std::string& file, std::string_view dat) {
  AppendOutcome r = appendToFile(file, dat, 0644);
  switch (r.failed) {
    case AppendOutcome::Step::kNone:
      plantAlarms.FileWritten(file);
      return {};
    case AppendOutcome::Step::kOpen:
      LOGERR_PRINTLN("打开文件失败：", file, r.error);
      break;
    case AppendOutcome::Step::kWrite:
      LOGERR_PRINTLN("写文件失败：", file, r.error);
      break;
  }
  plantAlarms.FileFailed(file, r.error);
  return Error::make(r.error);
}

}  // namespace tovrik
