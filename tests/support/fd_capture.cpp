// The captured descriptor points at a temporary file (removed when the capture ends), so a
// test reads everything written without a reader thread and without pipe-size limits.
#include "support/fd_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "support/tempdir.h"

namespace tovrik::test {

FdCapture::FdCapture(int fd) : fd_(fd) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::string tmpl = (std::filesystem::temp_directory_path() / "tovrik-fd-XXXXXX").string();
  int tmp = mkstemp(tmpl.data());
  if (tmp < 0) throw std::runtime_error("mkstemp failed");
  path_ = tmpl;
  saved_ = dup(fd_);
  dup2(tmp, fd_);
  close(tmp);
}

FdCapture::~FdCapture() {
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(saved_, fd_);
  close(saved_);
  unlink(path_.c_str());
}

std::string FdCapture::text() const {
  std::fflush(stdout);
  std::fflush(stderr);
  return readFile(path_);
}

std::string captureOutput(int fd, const std::function<void()>& body) {
  FdCapture capture(fd);
  body();
  return capture.text();
}

ScopedTz::ScopedTz(const char* tz) {
  if (const char* old = std::getenv("TZ")) {
    had_ = true;
    saved_ = old;
  }
  setenv("TZ", tz, 1);
  tzset();
}

ScopedTz::~ScopedTz() {
  if (had_) {
    setenv("TZ", saved_.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace tovrik::test
