// The debug log taken over by a test for a scope.
#include "support/debug_log.h"

namespace tovrik::test {

ScopedDebugLog::ScopedDebugLog(Mode mode) : saved_(debugLog().settings()) {
  LineLogger::Settings s = saved_;
  s.flags = 0;
  s.prefix.clear();
  s.sink = nullptr;
  if (mode == kCapture) {
    s.sink = [captured = captured_](std::string_view line) {
      std::lock_guard g(captured->mu);
      captured->text += line;
    };
  }
  debugLog().apply(std::move(s));
}

ScopedDebugLog::~ScopedDebugLog() {
  debugLog().apply(std::move(saved_));
}

std::string ScopedDebugLog::text() const {
  std::lock_guard g(captured_->mu);
  return captured_->text;
}

}  // namespace tovrik::test
