// AppendFile over the platform's appender, with the ends of each file's outage in the error
// log.
#include "platform/append_file.h"

#include "platform/file_append.h"
#include "platform/logs.h"
#include "platform/write_outage.h"

namespace tovrik {

Error AppendFile(const std::string& file, std::string_view dat, WriteWatch* watch) {
  AppendOutcome r = appendToFile(file, dat, 0644);
  // Both at once only when a close failed right after the write that ended an outage.
  if (r.outageEnded) LOGERR_PRINTLN(outageEndedText(file, *r.outageEnded));
  if (r.outageBegan)
    LOGERR_PRINTLN(outageBeganText(r.failed == AppendOutcome::Step::kOpen, file, r.error));
  if (r.failed == AppendOutcome::Step::kNone) {
    if (watch) watch->FileWritten(file);
    return {};
  }
  if (watch) watch->FileFailed(file, r.error);
  return Error::make(r.error);
}

}  // namespace tovrik
