// A read-only zip archive held in memory, read through minizip (zlib's own contrib): the
// central directory read once, entries looked up by name (ASCII letters in any case) and given
// whole, stored or deflated. The archive is outside input: minizip checks the container's
// offsets against the bytes, and each entry is inflated here, never past the bound its reader
// gives, and checked against the size and CRC-32 the directory records, so a damaged or hostile
// file ends in an error value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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
    // Where minizip finds the entry again: its directory record and its number.
    uint64_t directoryPos = 0;
    uint64_t number = 0;
  };

  ZipArchive();
  ~ZipArchive();
  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;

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
  // inflated wherever the directory says so, and at the first byte past it otherwise. Not to
  // be called from two threads at once: minizip keeps the entry it reads.
  std::pair<std::string, Error> read(const Entry& entry, size_t maxBytes) const;

 private:
  struct Source;  // the bytes and minizip's handle on them
  Error readDirectory();

  std::unique_ptr<Source> source_;
  std::vector<Entry> entries_;
};

}  // namespace tovrik
