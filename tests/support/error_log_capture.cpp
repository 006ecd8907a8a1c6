// The error log redirected into a temporary file for a test.
#include "support/error_log_capture.h"

#include <stdexcept>

#include "logs.h"

namespace tovrik::test {

ErrorLogCapture::ErrorLogCapture() {
  file_ = std::tmpfile();
  if (!file_) throw std::runtime_error("tmpfile failed");
  logErr.setOutput(file_);
}

ErrorLogCapture::~ErrorLogCapture() {
  logErr.setOutput(stderr);
  std::fclose(file_);
}

std::string ErrorLogCapture::text() const {
  std::fflush(file_);
  std::rewind(file_);
  std::string text;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text.append(buf, n);
  return text;
}

void ErrorLogCapture::clear() {
  std::FILE* fresh = std::tmpfile();
  if (!fresh) throw std::runtime_error("tmpfile failed");
  logErr.setOutput(fresh);
  std::fclose(file_);
  file_ = fresh;
}

}  // namespace tovrik::test
