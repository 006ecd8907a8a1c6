// The error log redirected into a temporary file for a test.
#include "support/error_log_capture.h"

#include <stdexcept>

#include "platform/logs.h"
#include "support/tempdir.h"

namespace tovrik::test {

ErrorLogCapture::ErrorLogCapture() {
  file_ = std::tmpfile();
  if (!file_) throw std::runtime_error("tmpfile failed");
  logErr.setOutput(file_);
}

ErrorLogCapture::~ErrorLogCapture() {
  // The log leaves the file before it is closed, since a later record must not go to a closed
  // stream.
  logErr.setOutput(stderr);
  std::fclose(file_);
}

std::string ErrorLogCapture::text() const {
  return readWritten(file_);
}

void ErrorLogCapture::clear() {
  // The new file comes first: if it can't be made, the capture goes on with the old one.
  std::FILE* fresh = std::tmpfile();
  if (!fresh) throw std::runtime_error("tmpfile failed");
  logErr.setOutput(fresh);
  std::fclose(file_);
  file_ = fresh;
}

}  // namespace tovrik::test
