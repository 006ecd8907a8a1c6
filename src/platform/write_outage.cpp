// Write outages: the free-space test that ends one, and the bookkeeping between its ends.
#include "platform/write_outage.h"

#include <atomic>

#ifndef _WIN32
#include <sys/statvfs.h>
#include <unistd.h>
#endif

namespace tovrik {
namespace {

bool systemDiskHasRoom(int fd) {
#ifndef _WIN32
  struct statvfs st {};
  if (::fstatvfs(fd, &st) != 0) return true;
  // The blocks kept for the superuser are room only for a process running as one.
  const uint64_t blocks = ::geteuid() == 0 ? st.f_bfree : st.f_bavail;
  return blocks * st.f_frsize >= kRoomAfterOutage;
#else
  (void)fd;  // not built here: the first record written ends the outage
  return true;
#endif
}

std::atomic<DiskRoomFn> diskRoom{systemDiskHasRoom};

}  // namespace

bool diskHasRoom(int fd) {
  return diskRoom.load()(fd);
}

void setDiskRoomForTests(DiskRoomFn fn) {
  diskRoom.store(fn ? fn : systemDiskHasRoom);
}

bool WriteOutage::recordLost() {
  ++lost_;
  if (ongoing_) return false;
  ongoing_ = true;
  return true;
}

std::optional<uint64_t> WriteOutage::recordWritten(int fd) {
  if (!ongoing_ || !diskHasRoom(fd)) return std::nullopt;
  return end();
}

uint64_t WriteOutage::end() {
  ongoing_ = false;
  uint64_t lost = lost_;
  lost_ = 0;
  return lost;
}

std::string outageBeganText(bool opening, std::string_view path, std::string_view why) {
  std::string text = opening ? "打开文件失败： " : "写文件失败： ";
  text += path;
  text += ' ';
  text += why;
  return text;
}

std::string outageEndedText(std::string_view path, uint64_t lost) {
  std::string text = "写文件恢复： ";
  text += path;
  text += " 丢失行数: ";
  text += std::to_string(lost);
  return text;
}

}  // namespace tovrik
