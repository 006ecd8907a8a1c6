// Whole-record appends on POSIX descriptors (or the C runtime's on Windows): one write per
// record where the system allows it, and a cut back to the former length when the disk took
// only part of it.
#include "platform/file_append.h"

#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>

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
#include "platform/write_outage.h"

namespace tovrik {
namespace {

#ifndef _WIN32
std::ptrdiff_t systemWrite(int fd, const void* buf, std::size_t count) {
  return ::write(fd, buf, count);
}
off_t seekEnd(int fd) {
  return ::lseek(fd, 0, SEEK_END);
}
int truncateTo(int fd, off_t length) {
  return ::ftruncate(fd, length);
}
int closeFd(int fd) {
  return ::close(fd);
}
#else
std::ptrdiff_t systemWrite(int fd, const void* buf, std::size_t count) {
  unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(count, 1u << 30));
  return _write(fd, buf, chunk);
}
using off_t = long long;
off_t seekEnd(int fd) {
  return _lseeki64(fd, 0, SEEK_END);
}
int truncateTo(int fd, off_t length) {
  return _chsize_s(fd, length) == 0 ? 0 : -1;
}
int closeFd(int fd) {
  return _close(fd);
}
#endif

std::atomic<WriteFn> recordWrite{systemWrite};

// Appends to one path are serialised within the process; paths share a few locks, which
// costs nothing at the rate the data files grow. The lock guards the outages of its paths
// too; a path has an entry only while its outage lasts.
struct PathSlot {
  std::mutex lock;
  std::map<std::string, WriteOutage, std::less<>> outages;
};
PathSlot& pathSlot(const std::string& path) {
  static PathSlot slots[16];
  return slots[std::hash<std::string>{}(path) % std::size(slots)];
}

int openForAppend(const std::string& path, unsigned mode) {
#ifndef _WIN32
  return ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
#else
  // The C runtime knows only "read-only or not"; owner write decides.
  int pmode = _S_IREAD | ((mode & 0200) ? _S_IWRITE : 0);
  return _open(path.c_str(), _O_RDWR | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, pmode);
#endif
}

}  // namespace

void setRecordWriteForTests(WriteFn fn) {
  recordWrite.store(fn ? fn : systemWrite);
}

RecordWrite appendRecord(int fd, std::string_view data) {
  RecordWrite out;
  const off_t before = seekEnd(fd);  // -1 where the descriptor cannot seek
  const WriteFn write = recordWrite.load();
  size_t done = 0;
  while (done < data.size()) {
    std::ptrdiff_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out.err = n < 0 ? errno : EIO;
      break;
    }
    // A regular file takes a record at once unless the disk is full, in which case the next
    // write reports why; a pipe may take it in pieces.
    done += static_cast<size_t>(n);
  }
  if (out.err != 0 && done > 0 && before >= 0) {
    if (truncateTo(fd, before) != 0) out.cutBackErr = errno;
  }
  return out;
}

AppendOutcome appendToFile(const std::string& path, std::string_view data, unsigned mode) {
  AppendOutcome out;
  PathSlot& slot = pathSlot(path);
  std::lock_guard lock(slot.lock);
  auto lost = [&] { out.outageBegan = slot.outages[path].recordLost(); };
  int fd = openForAppend(path, mode);
  if (fd < 0) {
    out.failed = AppendOutcome::Step::kOpen;
    out.error = pathErrorText("open", path, errno);
    lost();
    return out;
  }
  RecordWrite w = appendRecord(fd, data);
  if (!w) {
    out.failed = AppendOutcome::Step::kWrite;
    out.error = pathErrorText("write", path, w.err);
    if (w.cutBackErr != 0) out.error += "; " + pathErrorText("truncate", path, w.cutBackErr);
  } else if (auto it = slot.outages.find(path); it != slot.outages.end()) {
    // Asked while the file is open: the free space is that of the disk it is on.
    out.outageEnded = it->second.recordWritten(fd);
    if (out.outageEnded) slot.outages.erase(it);
  }
  // Some file systems report a failed write only when the file is closed.
  if (closeFd(fd) != 0 && out.failed == AppendOutcome::Step::kNone) {
    out.failed = AppendOutcome::Step::kWrite;
    out.error = pathErrorText("close", path, errno);
  }
  if (out.failed == AppendOutcome::Step::kWrite) lost();
  return out;
}

}  // namespace tovrik
