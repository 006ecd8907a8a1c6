// Appending to a file that is opened and closed around every append: no handle outlives the
// call, so several tasks may append to one file at once and a file moved away between two
// appends is simply created again.
#pragma once

#include <string>
#include <string_view>

namespace tovrik {

// What went wrong in one append; `failed` is kNone after a complete write.
struct AppendOutcome {
  enum class Step { kNone, kOpen, kWrite };
  Step failed = Step::kNone;
  std::string error;  // "open <path>: <reason>" or "write <path>: <reason>"
};

// Opens `path` for reading and writing in append mode, creating it with `mode` (subject to
// the process's umask) when it does not exist, writes all of `data` and closes it.
AppendOutcome appendToFile(const std::string& path, std::string_view data, unsigned mode = 0644);

}  // namespace tovrik
