// One open-write-close per append, on POSIX descriptors (or the C runtime's on Windows), so
// the whole text goes out in as few writes as the system allows and each append is whole.
#include "platform/file_append.h"

#include <cerrno>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "platform/os_error.h"

namespace tovrik {

#ifndef _WIN32

AppendOutcome appendToFile(const std::string& path, std::string_view data, unsigned mode) {
  AppendOutcome out;
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    out.failed = AppendOutcome::Step::kOpen;
    out.error = pathErrorText("open", path, errno);
    return out;
  }
  // A regular file takes the whole text at once; the loop only matters for a short write
  // or a signal arriving mid-write.
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out.failed = AppendOutcome::Step::kWrite;
      out.error = pathErrorText("write", path, n < 0 ? errno : EIO);
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only when the file is closed.
  if (::close(fd) != 0 && out.failed == AppendOutcome::Step::kNone) {
    out.failed = AppendOutcome::Step::kWrite;
    out.error = pathErrorText("close", path, errno);
  }
  return out;
}

#else  // _WIN32

AppendOutcome appendToFile(const std::string& path, std::string_view data, unsigned mode) {
  AppendOutcome out;
  // The C runtime knows only "read-only or not"; owner write decides.
  int pmode = _S_IREAD | ((mode & 0200) ? _S_IWRITE : 0);
  int fd = _open(path.c_str(), _O_RDWR | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, pmode);
  if (fd < 0) {
    out.failed = AppendOutcome::Step::kOpen;
    out.error = pathErrorText("open", path, errno);
    return out;
  }
  size_t done = 0;
  while (done < data.size()) {
    unsigned chunk = static_cast<unsigned>(std::min<size_t>(data.size() - done, 1u << 30));
    int n = _write(fd, data.data() + done, chunk);
    if (n <= 0) {
      out.failed = AppendOutcome::Step::kWrite;
      out.error = pathErrorText("write", path, n < 0 ? errno : EIO);
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (_close(fd) != 0 && out.failed == AppendOutcome::Step::kNone) {
    out.failed = AppendOutcome::Step::kWrite;
    out.error = pathErrorText("close", path, errno);
  }
  return out;
}

#endif

}  // namespace tovrik
