// Sends the error log to a private temporary file for the life of the object, so a test can
// read back exactly the records its own code wrote.
#pragma once

#include <cstdio>
#include <string>

namespace tovrik::test {

class ErrorLogCapture {
 public:
  ErrorLogCapture();
  ~ErrorLogCapture();  // the error log goes back to standard error
  ErrorLogCapture(const ErrorLogCapture&) = delete;
  ErrorLogCapture& operator=(const ErrorLogCapture&) = delete;

  // Every record written since the capture began (or since the last clear).
  std::string text() const;
  // Forgets what was written so far.
  void clear();

 private:
  std::FILE* file_ = nullptr;
};

}  // namespace tovrik::test
