// A full disk for tests: a private tmpfs filled by a filler file, or the file layer's
// record-write and free-space hooks.
#include "support/full_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/file_append.h"
#include "platform/write_outage.h"

namespace tovrik::test {
namespace {

const char* const kFiller = ".filler";

// The directory whose files the hook plays full; set before the hook is armed.
std::string fullDir;

bool onFullDisk(int fd) {
  char target[4096];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
  return n > 0 && std::string(target, n).rfind(fullDir + "/", 0) == 0;
}

// Each record gets a torn first write, half of it, and then the refusal, as from a disk with
// a little room left in the file's last block. Files elsewhere (the console, the test's own
// error-log capture) are left alone.
thread_local bool tookPart = false;
std::ptrdiff_t fullDiskWrite(int fd, const void* buf, size_t count) {
  if (!onFullDisk(fd)) return ::write(fd, buf, count);
  if (!tookPart && count > 1) {
    tookPart = true;
    return ::write(fd, buf, count / 2);
  }
  tookPart = false;
  errno = ENOSPC;
  return -1;
}

// The disk under the full directory has no room to end an outage; the test's other files
// (its error-log capture) are on disks that have.
bool fullDiskRoom(int fd) {
  return !onFullDisk(fd);
}

}  // namespace

FullDisk::FullDisk(size_t bytes) {
  const std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
  mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, opts.c_str()) == 0;
}

FullDisk::~FullDisk() {
  release();
  if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

void FullDisk::fill() {
  full_ = true;
  if (!mounted_) {
    fullDir = std::filesystem::canonical(dir_.path()).string();
    setDiskRoomForTests(fullDiskRoom);
    setRecordWriteForTests(fullDiskWrite);
    return;
  }
  // Appends to what spare left of the filler, so filling twice takes all the room there is.
  int fd = ::open(file(kFiller).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create the filler file");
  static const std::string block(64 * 1024, 'f');
  size_t chunk = block.size();
  // Down to single bytes, so that not even a part of a block is left.
  while (chunk > 0) {
    if (::write(fd, block.data(), chunk) < 0) {
      if (errno != ENOSPC) break;
      chunk /= 2;
    }
  }
  ::close(fd);
}

void FullDisk::spare(size_t bytes) {
  if (!full_) return;
  if (!mounted_) {
    setRecordWriteForTests(nullptr);  // the free-space hook still says the disk is full
    return;
  }
  struct stat st {};
  if (::stat(file(kFiller).c_str(), &st) != 0) throw std::runtime_error("no filler file");
  const off_t keep = st.st_size > static_cast<off_t>(bytes) ? st.st_size - bytes : 0;
  if (::truncate(file(kFiller).c_str(), keep) != 0)
    throw std::runtime_error("cannot shorten the filler file");
}

void FullDisk::release() {
  if (!full_) return;
  full_ = false;
  if (!mounted_) {
    setRecordWriteForTests(nullptr);
    setDiskRoomForTests(nullptr);
    return;
  }
  ::unlink(file(kFiller).c_str());
}

}  // namespace tovrik::test
