// Captures what the process writes to one of its own descriptors (standard output or
// error) while the capture lives, and zone switches for tests whose dates matter.
#pragma once

#include <functional>
#include <string>

namespace tovrik::test {

class FdCapture {
 public:
  explicit FdCapture(int fd);
  ~FdCapture();  // puts the original descriptor back
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;

  // Everything written to the descriptor since the capture began.
  std::string text() const;

 private:
  int fd_;
  int saved_ = -1;
  std::string path_;
};

// Runs `body` with the descriptor captured and returns what was written to it. Assertions
// belong after the call: the test framework reports failures on standard output too.
std::string captureOutput(int fd, const std::function<void()>& body);

// Sets TZ for the life of the object and restores the previous setting.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz);
  ~ScopedTz();
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  bool had_ = false;
  std::string saved_;
};

}  // namespace tovrik::test
