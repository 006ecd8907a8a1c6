// Appending whole records to files: either all of a record reaches the file or the file is
// cut back to where it was, so a reader or a replay never meets half a line. Used both for
// files opened and closed around every append (no handle outlives the call, several tasks may
// append to one file at once, a file moved away between two appends is created again) and
// for the log files that stay open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovrik {

// What went wrong in one append; `failed` is kNone after a complete write. The path's write
// outage (see WriteOutage) may have begun with this append or ended with it; each is to be
// reported once.
struct AppendOutcome {
  enum class Step { kNone, kOpen, kWrite };
  Step failed = Step::kNone;
  std::string error;  // "open <path>: <reason>" or "write <path>: <reason>"
  bool outageBegan = false;
  std::optional<uint64_t> outageEnded;  // the records lost in the outage this append ended
};

// Opens `path` for reading and writing in append mode, creating it with `mode` (subject to
// the process's umask) when it does not exist, appends `data` with appendRecord and closes
// it. Appends to one path from this process are serialised, so cutting back a failed
// record never takes another task's record with it. The outage of each path is kept here
// between calls, for as long as it lasts.
AppendOutcome appendToFile(const std::string& path, std::string_view data, unsigned mode = 0644);

// The result of appendRecord: `err` is 0 after a complete write, else the errno of the
// failure; `cutBackErr` is the errno of a cut-back that failed too (then part of the record
// stayed in the file).
struct RecordWrite {
  int err = 0;
  int cutBackErr = 0;
  explicit operator bool() const { return err == 0; }
};

// Writes `data` at the end of the open file `fd` as one record. A write that stops short
// (a full disk takes what fits in its last block, then refuses the rest) or fails is undone
// by truncating the file to its length before the record. On a descriptor that cannot seek
// (a pipe, a terminal) the bytes are written as they go. The caller serialises the writers
// of one descriptor.
RecordWrite appendRecord(int fd, std::string_view data);

// For tests: replaces the write(2) that appendRecord uses, to play a disk that takes part of
// a record and then fails. nullptr puts the real write back.
using WriteFn = std::ptrdiff_t (*)(int fd, const void* buf, std::size_t count);
void setRecordWriteForTests(WriteFn fn);

}  // namespace tovrik
