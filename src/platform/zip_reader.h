// A read-only zip archive held in memory: the central directory read once, entries looked up
// by name (ASCII letters in any case) and given whole, stored or deflated, each checked
// against the size and CRC-32 the directory records. The archive is outside input: every
// offset and length is checked against the bytes before use, and no entry is inflated past
// the bound its reader gives, so a damaged or hostile file ends in an error value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace tovrik {

// No archive larger than this is read at all.
inline constexpr size_t kZipMaxArchiveBytes = 256u << 20;

class ZipArchive {
 public:
  struct Entry {
    std::string name;
    uint16_t flags = 0;   // general-purpose bits; bit 0: encrypted
    uint16_t method = 0;  // 0 stored, 8 deflated
    uint32_t crc = 0;
    uint64_t packedSize = 0;
    uint64_t size = 0;  // once inflated
    uint64_t localHeader = 0;
  };

  ZipArchive() = default;

  // Reads the file whole and then its directory. A missing file is "No such file", one that
  // has no end-of-directory record "Not a zip archive".
  static std::pair<ZipArchive, Error> openFile(const std::string& path);
  // The same for an archive already in memory.
  static std::pair<ZipArchive, Error> open(std::string bytes);

  // Entries in directory order.
  const std::vector<Entry>& entries() const { return entries_; }
  // The first entry of that name, ASCII letters compared without case; null when none.
  const Entry* find(std::string_view name) const;
  // The bytes of an entry, at most `maxBytes` of them: more is an error, found before they are
  // inflated wherever the directory says so, and at the first byte past it otherwise.
  std::pair<std::string, Error> read(const Entry& entry, size_t maxBytes) const;

 private:
  Error readDirectory();

  std::string bytes_;
  std::vector<Entry> entries_;
};

}  // namespace tovrik
