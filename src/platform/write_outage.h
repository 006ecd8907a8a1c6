// A file's write outage: the run from the first record that did not reach the file until a
// record reaches it again with room back on its disk. Every file the system writes to (the
// logs and the data files alike) keeps one, so that a full disk is reported twice per file,
// when it begins and when it ends with the number of records lost, and not once per record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovrik {

// A disk counts as having room again once this much of it is free. A disk that is all but
// full takes some records and refuses others (the space a refused record leaves when it is
// cut back is taken by the next short one), so an outage that ended at the first record
// written would begin and end many times over while the disk stays full. A megabyte is more
// than any one record of the system, and nothing on a disk that has been given space back.
inline constexpr uint64_t kRoomAfterOutage = 1 << 20;

// Does the disk under the open file `fd` have kRoomAfterOutage free for this process? A disk
// whose free space cannot be asked is taken to have room.
bool diskHasRoom(int fd);

// One file's outage. Not locked: the writer of the file serialises its calls.
class WriteOutage {
 public:
  bool ongoing() const { return ongoing_; }
  // Records lost since the outage began.
  uint64_t lost() const { return lost_; }

  // A record did not reach the file. True when it begins an outage: the caller reports that.
  bool recordLost();
  // A record reached the file open as `fd`. When an outage is ongoing and the disk has room
  // again it ends here, and the number of records lost in it is returned for the report.
  std::optional<uint64_t> recordWritten(int fd);
  // Ends an ongoing outage whatever the disk says; the number of records lost in it.
  uint64_t end();

 private:
  bool ongoing_ = false;
  uint64_t lost_ = 0;
};

// The error-log messages of the two ends of an outage of the file `path`:
// "写文件失败：" (or "打开文件失败：" when the file could not be opened), the path and the
// reason; "写文件恢复：", the path, "丢失行数:" and the count. Parts are joined by spaces.
std::string outageBeganText(bool opening, std::string_view path, std::string_view why);
std::string outageEndedText(std::string_view path, uint64_t lost);

// For tests: replaces the free-space question of diskHasRoom, to play a disk that stays all
// but full. nullptr puts the real one back.
using DiskRoomFn = bool (*)(int fd);
void setDiskRoomForTests(DiskRoomFn fn);

}  // namespace tovrik
