// The debug log for the length of a scope: its lines thrown away or kept for the test to
// read, and the log put back as it was (sink, header flags, prefix, clock) when the scope
// ends, so that no test hands its sink, often one writing into its own locals, to the next.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/logs.h"

namespace tovrik::test {

class ScopedDebugLog {
 public:
  enum Mode {
    kDiscard,  // nothing is formatted or kept
    kCapture,  // the lines are kept as written, without header or prefix
  };
  explicit ScopedDebugLog(Mode mode = kDiscard);
  ~ScopedDebugLog();
  ScopedDebugLog(const ScopedDebugLog&) = delete;
  ScopedDebugLog& operator=(const ScopedDebugLog&) = delete;

  // What has been captured so far; safe while other threads write.
  std::string text() const;

 private:
  struct Captured {
    std::mutex mu;
    std::string text;
  };
  LineLogger::Settings saved_;
  std::shared_ptr<Captured> captured_ = std::make_shared<Captured>();
};

}  // namespace tovrik::test
