// The zip container: the end-of-directory record (and its zip64 form) found at the end of the
// bytes, the central directory read from it, and entries inflated through zlib.
#include "platform/zip_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/os_error.h"

namespace tovrik {
namespace {

// Compared with what Fields::u32 gives, so these are the values of the four signature bytes taken
// low byte first.
constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kDirectoryEntrySig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint16_t kZip64ExtraId = 0x0001;

// Only the fixed part of each record. Names, extra fields and comments follow it with lengths
// stored inside it, so the fixed part has to be checked with fits() before those lengths can be
// read.
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kDirectoryEntrySize = 46;
constexpr size_t kEndSize = 22;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kMaxCommentSize = 0xFFFF;

constexpr uint16_t kFlagEncrypted = 1;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;

// Little-endian fields of a span already checked to hold them.
class Fields {
 public:
  // Checks nothing and keeps a bare pointer: the caller first proves with fits() that the record
  // lies inside the bytes, and those bytes must outlive this object.
  Fields(std::string_view bytes, uint64_t at) : p_(bytes.data() + at) {}
  uint16_t u16(size_t off) const { return static_cast<uint16_t>(byte(off) | byte(off + 1) << 8); }
  uint32_t u32(size_t off) const {
    return static_cast<uint32_t>(u16(off)) | static_cast<uint32_t>(u16(off + 2)) << 16;
  }
  uint64_t u64(size_t off) const {
    return static_cast<uint64_t>(u32(off)) | static_cast<uint64_t>(u32(off + 4)) << 32;
  }

 private:
  // Without the cast, a byte of 0x80 or more would turn negative where char is signed and fill the
  // upper bits of the combined value with ones.
  unsigned byte(size_t off) const { return static_cast<unsigned char>(p_[off]); }
  const char* p_;
};

// Whether [offset, offset + length) lies inside `bytes`, without overflowing.
bool fits(std::string_view bytes, uint64_t offset, uint64_t length) {
  // The offset is tested first so that the subtraction cannot wrap; offset + length could. With
  // 100 bytes, offset 90 takes length 10 but not 11, and offset 100 takes only length 0.
  return offset <= bytes.size() && length <= bytes.size() - offset;
}

bool sameNameIgnoringCase(std::string_view a, std::string_view b) {
  // Folds only A to Z, whatever the locale; other bytes, those of UTF-8 names included, must match
  // exactly.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

Error damaged(const std::string& what) {
  return Error::make("damaged zip archive: " + what);
}

Error tooLarge(uint64_t bound) {
  return Error::make("larger than " + std::to_string(bound) + " bytes");
}

// Sizes and offset an entry records as all ones stand in its zip64 extra field, in this order.
Error applyZip64Extra(std::string_view extra, ZipArchive::Entry& e) {
  // Noted before anything is overwritten, because which fields are all ones decides how the zip64
  // data is laid out.
  const bool wantSize = e.size == 0xFFFFFFFF;
  const bool wantPacked = e.packedSize == 0xFFFFFFFF;
  const bool wantOffset = e.localHeader == 0xFFFFFFFF;
  if (!wantSize && !wantPacked && !wantOffset) return {};
  for (uint64_t pos = 0; fits(extra, pos, 4);) {
    Fields block(extra, pos);
    const uint16_t id = block.u16(0);
    const uint16_t length = block.u16(2);
    // A block that claims more than is left ends the walk, and the entry is then refused because
    // its real values were not found.
    if (!fits(extra, pos + 4, length)) break;
    if (id == kZip64ExtraId) {
      std::string_view data = extra.substr(pos + 4, length);
      uint64_t at = 0;
      auto take = [&](uint64_t& field) {
        if (!fits(data, at, 8)) return false;
        field = Fields(data, at).u64(0);
        at += 8;
        return true;
      };
      // Only the fields marked all ones take eight bytes each. If just the offset is marked, it
      // stands in the first eight bytes of the data, not at byte 16.
      if ((wantSize && !take(e.size)) || (wantPacked && !take(e.packedSize)) ||
          (wantOffset && !take(e.localHeader))) {
        return damaged("zip64 field of " + e.name + " too short");
      }
      return {};
    }
    // Moves on by at least the four header bytes, so even blocks of length zero bring the loop to
    // its end.
    pos += 4 + length;
  }
  return damaged("no zip64 field for " + e.name);
}

}  // namespace

std::pair<ZipArchive, Error> ZipArchive::openFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return {{}, Error::make("No such file")};
    return {{}, Error::make("cannot open: " + errnoText(err))};
  }
  std::string bytes;
  Error error;
  struct stat st {};
  // A regular file that is too large is refused before a byte is read. For anything else st_size
  // says nothing useful, and the bound inside the read loop does the work.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) > kZipMaxArchiveBytes) {
    error = tooLarge(kZipMaxArchiveBytes);
  } else {
    if (S_ISREG(st.st_mode)) bytes.reserve(static_cast<size_t>(st.st_size));
    std::string chunk(64 * 1024, '\0');
    for (;;) {
      const ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = Error::make("cannot read: " + errnoText(errno));
        break;
      }
      if (n == 0) break;
      // Counted again while reading, since a file can grow after fstat and a pipe gives no size
      // beforehand.
      if (bytes.size() + static_cast<size_t>(n) > kZipMaxArchiveBytes) {
        error = tooLarge(kZipMaxArchiveBytes);
        break;
      }
      bytes.append(chunk.data(), static_cast<size_t>(n));
    }
  }
  ::close(fd);
  // Tested only after the close, so that a failed read does not leak the descriptor.
  if (error) return {{}, error};
  return open(std::move(bytes));
}

std::pair<ZipArchive, Error> ZipArchive::open(std::string bytes) {
  ZipArchive zip;
  if (bytes.size() > kZipMaxArchiveBytes) {
    return {{}, tooLarge(kZipMaxArchiveBytes)};
  }
  // Must come before readDirectory, which parses bytes_. Entries keep offsets and copies of their
  // names rather than views, so the archive can be moved afterwards.
  zip.bytes_ = std::move(bytes);
  if (Error err = zip.readDirectory()) return {{}, err};
  return {std::move(zip), {}};
}

Error ZipArchive::readDirectory() {
  const std::string_view all(bytes_);
  // Also guards the subtractions of kEndSize below, which would wrap for a shorter input.
  if (all.size() < kEndSize) return Error::make("Not a zip archive");

  // The end record is the last thing in the file but for a comment of at most 64 KiB; a
  // record whose comment would run past the end is a chance match inside a comment.
  const size_t lowest = all.size() - kEndSize - std::min(all.size() - kEndSize, kMaxCommentSize);
  // Searches backwards from the last place a record fits. For 100000 bytes that is 99978, and the
  // search goes down to 99978 - 65535 = 34443.
  size_t end = all.size() - kEndSize;
  for (;; --end) {
    Fields f(all, end);
    if (f.u32(0) == kEndSig && f.u16(20) <= all.size() - end - kEndSize) break;
    // Tested after the match, so that `lowest` itself is tried, and before the decrement, so that
    // `end` cannot wrap below zero.
    if (end == lowest) return Error::make("Not a zip archive");
  }
  Fields record(all, end);
  // Held in wider types than the record's own fields because the zip64 record may replace all five
  // values.
  uint32_t disk = record.u16(4);
  uint32_t directoryDisk = record.u16(6);
  uint64_t count = record.u16(10);
  uint64_t directorySize = record.u32(12);
  uint64_t directoryOffset = record.u32(16);

  // Archives written with zip64 put a locator just before the end record, pointing at a
  // larger end record that holds the full counts, size and offset.
  if (end >= kZip64LocatorSize && Fields(all, end - kZip64LocatorSize).u32(0) == kZip64LocatorSig) {
    const uint64_t at = Fields(all, end - kZip64LocatorSize).u64(8);
    if (!fits(all, at, kZip64EndSize) || Fields(all, at).u32(0) != kZip64EndSig) {
      return damaged("zip64 end record missing");
    }
    Fields z(all, at);
    disk = z.u32(16);
    directoryDisk = z.u32(20);
    count = z.u64(32);
    directorySize = z.u64(40);
    directoryOffset = z.u64(48);
  }
  if (disk != 0 || directoryDisk != 0) return Error::make("multi-disk archives not supported");
  // Once this holds, the substr below neither throws nor comes out shorter than directorySize.
  if (!fits(all, directoryOffset, directorySize)) {
    return damaged("central directory outside the file");
  }

  const std::string_view directory = all.substr(directoryOffset, directorySize);
  // The count is only a claim of the file, so the reservation is capped by what the directory
  // could hold: 460 bytes make room for at most 10 entries.
  entries_.reserve(std::min<uint64_t>(count, directory.size() / kDirectoryEntrySize));
  uint64_t pos = 0;
  for (uint64_t i = 0; i < count; ++i) {
    auto entryNo = [i] { return "directory entry " + std::to_string(i + 1); };
    if (!fits(directory, pos, kDirectoryEntrySize)) return damaged(entryNo() + " cut short");
    Fields f(directory, pos);
    if (f.u32(0) != kDirectoryEntrySig) return damaged(entryNo() + " has no signature");
    // The fixed part was checked above, so these lengths can be read; the second check then covers
    // the variable parts they announce.
    const uint64_t nameLength = f.u16(28);
    const uint64_t extraLength = f.u16(30);
    const uint64_t commentLength = f.u16(32);
    if (!fits(directory, pos + kDirectoryEntrySize, nameLength + extraLength + commentLength)) {
      return damaged(entryNo() + " cut short");
    }
    Entry e;
    e.flags = f.u16(8);
    e.method = f.u16(10);
    e.crc = f.u32(16);
    e.packedSize = f.u32(20);
    e.size = f.u32(24);
    e.localHeader = f.u32(42);
    // The name and the 32-bit values must be set before applyZip64Extra, which tests the values
    // and quotes the name in its errors.
    e.name = std::string(directory.substr(pos + kDirectoryEntrySize, nameLength));
    if (Error err = applyZip64Extra(
            directory.substr(pos + kDirectoryEntrySize + nameLength, extraLength), e)) {
      return err;
    }
    entries_.push_back(std::move(e));
    pos += kDirectoryEntrySize + nameLength + extraLength + commentLength;
  }
  return {};
}

const ZipArchive::Entry* ZipArchive::find(std::string_view name) const {
  // A linear scan, so of entries with equal names the first wins. The pointer leads into entries_
  // and is valid only as long as that vector's elements are.
  for (const Entry& e : entries_) {
    if (sameNameIgnoringCase(e.name, name)) return &e;
  }
  return nullptr;
}

std::pair<std::string, Error> ZipArchive::read(const Entry& entry, size_t maxBytes) const {
  const std::string_view all(bytes_);
  if (entry.flags & kFlagEncrypted) return {{}, Error::make("encrypted")};
  if (entry.method != kMethodStored && entry.method != kMethodDeflated) {
    return {{},
            Error::make("compression method " + std::to_string(entry.method) + " not supported")};
  }
  // Refuses by the declared size before any output is allocated, which also bounds the reserve
  // further down.
  if (entry.size > maxBytes) {
    return {{}, tooLarge(maxBytes)};
  }
  // The local header repeats name and extra field, with lengths of its own; its sizes may be
  // zero when the writer put them in a descriptor after the data, so the directory's count.
  if (!fits(all, entry.localHeader, kLocalHeaderSize) ||
      Fields(all, entry.localHeader).u32(0) != kLocalHeaderSig) {
    return {{}, damaged("no local header")};
  }
  // Only the two lengths are taken from here, to find where the data starts; sizes, method and CRC
  // come from the directory entry.
  Fields local(all, entry.localHeader);
  const uint64_t dataStart =
      entry.localHeader + kLocalHeaderSize + local.u16(26) + uint64_t{local.u16(28)};
  if (!fits(all, dataStart, entry.packedSize)) {
    return {{}, damaged("data outside the file")};
  }
  const std::string_view packed = all.substr(dataStart, entry.packedSize);

  std::string out;
  if (entry.method == kMethodStored) {
    if (packed.size() != entry.size) return {{}, damaged("size differs from the directory")};
    out = std::string(packed);
  } else {
    // Inflated in pieces, and never a byte further than the directory's size: a stream that
    // goes on is caught at its first extra piece, whatever it would grow to.
    z_stream zs{};
    // Negative window bits select raw deflate: zip entries carry no zlib header or trailer.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return {{}, Error::make("out of memory")};
    out.reserve(static_cast<size_t>(entry.size));
    // The extra byte gives a stream that is too long room to show itself: for a size of 100 the
    // piece holds 101, and a result of 101 is refused. It also keeps the buffer from being empty
    // for an entry of size 0.
    std::string piece(std::min<uint64_t>(entry.size + 1, 64 * 1024), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    zs.avail_in = static_cast<uInt>(packed.size());  // the archive is far below 4 GiB
    int rc = Z_OK;
    Error err;
    while (rc != Z_STREAM_END) {
      zs.next_out = reinterpret_cast<Bytef*>(piece.data());
      zs.avail_out = static_cast<uInt>(piece.size());
      rc = inflate(&zs, Z_NO_FLUSH);
      if (rc == Z_MEM_ERROR) {
        err = Error::make("out of memory");
        break;
      }
      // A stream cut short ends here too: with no input left and no progress possible, inflate
      // returns Z_BUF_ERROR, so the loop cannot spin.
      if (rc != Z_OK && rc != Z_STREAM_END) {
        err = damaged("compressed data broken");
        break;
      }
      const size_t got = piece.size() - zs.avail_out;
      // `out` has not passed entry.size in earlier rounds, so the subtraction does not wrap.
      if (got > entry.size - out.size()) {
        err = damaged("size differs from the directory");
        break;
      }
      out.append(piece.data(), got);
    }
    inflateEnd(&zs);
    if (err) return {{}, err};
    // Catches the opposite case, a stream that ends properly but gives fewer bytes than declared.
    if (out.size() != entry.size) return {{}, damaged("size differs from the directory")};
  }
  // Taken over the inflated bytes, for stored and deflated entries alike.
  if (crc32_z(0, reinterpret_cast<const Bytef*>(out.data()), out.size()) != entry.crc) {
    return {{}, damaged("CRC-32 mismatch")};
  }
  return {std::move(out), {}};
}

}  // namespace tovrik
