// The zip container through minizip's unzip, reading the archive's bytes in memory through
// file functions of our own; entries taken from it as they are packed and inflated here
// through zlib, with the reader's bound, the directory's size and its CRC-32 checked.
#include "platform/zip_reader.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/os_error.h"

namespace tovrik {
namespace {

constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;

constexpr size_t kEndSize = 22;
constexpr size_t kDirectoryEntrySize = 46;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kMaxCommentSize = 0xFFFF;

constexpr uint16_t kFlagEncrypted = 1;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;
// A size the directory gives as all ones stands in the entry's zip64 field.
constexpr uint64_t kSizeInZip64Field = 0xFFFFFFFF;

// Packed bytes are taken from minizip this many at a time.
constexpr unsigned kPieceBytes = 64 * 1024;

// Little-endian fields of a span already checked to hold them.
class Fields {
 public:
  Fields(std::string_view bytes, uint64_t at) : p_(bytes.data() + at) {}
  uint16_t u16(size_t off) const { return static_cast<uint16_t>(byte(off) | byte(off + 1) << 8); }
  uint32_t u32(size_t off) const {
    return static_cast<uint32_t>(u16(off)) | static_cast<uint32_t>(u16(off + 2)) << 16;
  }
  uint64_t u64(size_t off) const {
    return static_cast<uint64_t>(u32(off)) | static_cast<uint64_t>(u32(off + 4)) << 32;
  }

 private:
  unsigned byte(size_t off) const { return static_cast<unsigned char>(p_[off]); }
  const char* p_;
};

// Whether [offset, offset + length) lies inside `bytes`, without overflowing.
bool fits(std::string_view bytes, uint64_t offset, uint64_t length) {
  return offset <= bytes.size() && length <= bytes.size() - offset;
}

bool sameNameIgnoringCase(std::string_view a, std::string_view b) {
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

// Where the end-of-directory record starts: the last thing in the file but for a comment of at
// most 64 KiB. A record whose comment would run past the end is a chance match inside a
// comment, which minizip, looking for the last signature only, would take; and it does not look
// back over a comment of the full 64 KiB. So the record is found here and minizip given the
// bytes up to its end. npos when there is none.
size_t endRecordAt(std::string_view all) {
  if (all.size() < kEndSize) return std::string_view::npos;
  const size_t lowest = all.size() - kEndSize - std::min(all.size() - kEndSize, kMaxCommentSize);
  for (size_t end = all.size() - kEndSize;; --end) {
    Fields f(all, end);
    if (f.u32(0) == kEndSig && f.u16(20) <= all.size() - end - kEndSize) return end;
    if (end == lowest) return std::string_view::npos;
  }
}

// Why minizip would not open an archive whose end record is at `end`: minizip only says that
// it would not, and the refusals the reader's users see name the reason.
Error whyRefused(std::string_view all, size_t end) {
  Fields record(all, end);
  uint32_t disk = record.u16(4);
  uint32_t directoryDisk = record.u16(6);
  uint64_t entriesHere = record.u16(8);
  uint64_t entries = record.u16(10);
  if (end >= kZip64LocatorSize && Fields(all, end - kZip64LocatorSize).u32(0) == kZip64LocatorSig) {
    const uint64_t at = Fields(all, end - kZip64LocatorSize).u64(8);
    if (!fits(all, at, kZip64EndSize) || Fields(all, at).u32(0) != kZip64EndSig) {
      return damaged("zip64 end record missing");
    }
    Fields z(all, at);
    disk = z.u32(16);
    directoryDisk = z.u32(20);
    entriesHere = z.u64(24);
    entries = z.u64(32);
  }
  if (disk != 0 || directoryDisk != 0 || entriesHere != entries) {
    return Error::make("multi-disk archives not supported");
  }
  return damaged("central directory outside the file");
}

// minizip's file functions over bytes in memory; the stream is the Memory itself.
struct Memory {
  std::string_view bytes;
  uint64_t pos = 0;
};

voidpf ZCALLBACK memoryOpen(voidpf opaque, const void*, int) {
  static_cast<Memory*>(opaque)->pos = 0;
  return opaque;
}

uLong ZCALLBACK memoryRead(voidpf, voidpf stream, void* buf, uLong size) {
  Memory& m = *static_cast<Memory*>(stream);
  if (m.pos >= m.bytes.size()) return 0;
  const uint64_t n = std::min<uint64_t>(size, m.bytes.size() - m.pos);
  std::memcpy(buf, m.bytes.data() + m.pos, n);
  m.pos += n;
  return static_cast<uLong>(n);
}

uLong ZCALLBACK memoryWrite(voidpf, voidpf, const void*, uLong) {
  return 0;
}

ZPOS64_T ZCALLBACK memoryTell(voidpf, voidpf stream) {
  return static_cast<Memory*>(stream)->pos;
}

long ZCALLBACK memorySeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  Memory& m = *static_cast<Memory*>(stream);
  uint64_t base = 0;
  if (origin == ZLIB_FILEFUNC_SEEK_CUR) base = m.pos;
  if (origin == ZLIB_FILEFUNC_SEEK_END) base = m.bytes.size();
  if (base > m.bytes.size() || offset > m.bytes.size() - base) return -1;
  m.pos = base + offset;
  return 0;
}

int ZCALLBACK memoryClose(voidpf, voidpf) {
  return 0;
}

int ZCALLBACK memoryError(voidpf, voidpf) {
  return 0;
}

// What went wrong reading the directory record of entry `index` (from 0).
Error entryError(uint64_t index, int rc) {
  const std::string entry = "directory entry " + std::to_string(index + 1);
  if (rc == UNZ_ERRNO) return damaged(entry + " cut short");
  if (rc == UNZ_BADZIPFILE) return damaged(entry + " has no signature");
  return damaged(entry + " unreadable");
}

// Inflates raw deflate data given in pieces, never to more than `size` bytes.
class BoundedInflate {
 public:
  explicit BoundedInflate(uint64_t size) : size_(size) {
    ok_ = inflateInit2(&zs_, -MAX_WBITS) == Z_OK;
    piece_.resize(std::min<uint64_t>(size + 1, kPieceBytes));
    out_.reserve(static_cast<size_t>(size));
  }
  ~BoundedInflate() {
    if (ok_) inflateEnd(&zs_);
  }
  BoundedInflate(const BoundedInflate&) = delete;
  BoundedInflate& operator=(const BoundedInflate&) = delete;

  // Takes the next packed bytes; an error once the data is broken or grows past the size.
  Error feed(const char* data, size_t n) {
    if (!ok_) return Error::make("out of memory");
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    zs_.avail_in = static_cast<uInt>(n);
    while (!ended_ && zs_.avail_in > 0) {
      zs_.next_out = reinterpret_cast<Bytef*>(piece_.data());
      zs_.avail_out = static_cast<uInt>(piece_.size());
      const int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_MEM_ERROR) return Error::make("out of memory");
      if (rc != Z_OK && rc != Z_STREAM_END) return damaged("compressed data broken");
      const size_t got = piece_.size() - zs_.avail_out;
      // A stream that goes on is caught at its first extra piece, whatever it would grow to.
      if (got > size_ - out_.size()) return damaged("size differs from the directory");
      out_.append(piece_.data(), got);
      ended_ = rc == Z_STREAM_END;
    }
    return {};
  }
  // The bytes, once the packed data has all been fed.
  std::pair<std::string, Error> finish() {
    if (!ok_) return {{}, Error::make("out of memory")};
    if (!ended_) return {{}, damaged("compressed data broken")};
    if (out_.size() != size_) return {{}, damaged("size differs from the directory")};
    return {std::move(out_), {}};
  }

 private:
  const uint64_t size_;
  z_stream zs_{};
  bool ok_ = false;
  bool ended_ = false;
  std::string piece_;
  std::string out_;
};

}  // namespace

struct ZipArchive::Source {
  std::string bytes;
  Memory memory;
  unzFile zip = nullptr;
  ~Source() {
    if (zip) unzClose(zip);
  }
};

ZipArchive::ZipArchive() = default;
ZipArchive::~ZipArchive() = default;
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;

std::pair<ZipArchive, Error> ZipArchive::openFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return {ZipArchive(), Error::make("No such file")};
    return {ZipArchive(), Error::make("cannot open: " + errnoText(err))};
  }
  std::string bytes;
  Error error;
  struct stat st {};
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
      if (bytes.size() + static_cast<size_t>(n) > kZipMaxArchiveBytes) {
        error = tooLarge(kZipMaxArchiveBytes);
        break;
      }
      bytes.append(chunk.data(), static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (error) return {ZipArchive(), error};
  return open(std::move(bytes));
}

std::pair<ZipArchive, Error> ZipArchive::open(std::string bytes) {
  if (bytes.size() > kZipMaxArchiveBytes) {
    return {ZipArchive(), tooLarge(kZipMaxArchiveBytes)};
  }
  const size_t end = endRecordAt(bytes);
  if (end == std::string_view::npos) return {ZipArchive(), Error::make("Not a zip archive")};
  ZipArchive zip;
  zip.source_ = std::make_unique<Source>();
  Source& source = *zip.source_;
  source.bytes = std::move(bytes);
  source.memory.bytes = std::string_view(source.bytes).substr(0, end + kEndSize);
  zlib_filefunc64_def io{memoryOpen, memoryRead,  memoryWrite, memoryTell,
                         memorySeek, memoryClose, memoryError, &source.memory};
  source.zip = unzOpen2_64("memory", &io);
  if (!source.zip) return {ZipArchive(), whyRefused(source.bytes, end)};
  if (Error err = zip.readDirectory()) return {ZipArchive(), err};
  return {std::move(zip), Error()};
}

Error ZipArchive::readDirectory() {
  unzFile zip = source_->zip;
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(zip, &global) != UNZ_OK) return damaged("no directory");
  entries_.reserve(
      std::min<uint64_t>(global.number_entry, source_->bytes.size() / kDirectoryEntrySize));
  for (uint64_t i = 0; i < global.number_entry; ++i) {
    const int moved = i == 0 ? unzGoToFirstFile(zip) : unzGoToNextFile(zip);
    if (moved != UNZ_OK) return entryError(i, moved);
    unz_file_info64 info{};
    int rc = unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0);
    Entry e;
    e.name.resize(info.size_filename);
    if (rc == UNZ_OK) {
      rc = unzGetCurrentFileInfo64(zip, &info, e.name.data(), info.size_filename, nullptr, 0,
                                   nullptr, 0);
    }
    unz64_file_pos pos{};
    if (rc == UNZ_OK) rc = unzGetFilePos64(zip, &pos);
    if (rc != UNZ_OK) return entryError(i, rc);
    // minizip leaves a size marked as all ones when the zip64 field that should hold it is
    // missing.
    if (info.uncompressed_size == kSizeInZip64Field || info.compressed_size == kSizeInZip64Field) {
      return damaged("no zip64 field for " + e.name);
    }
    e.flags = static_cast<uint16_t>(info.flag);
    e.method = static_cast<uint16_t>(info.compression_method);
    e.crc = static_cast<uint32_t>(info.crc);
    e.packedSize = info.compressed_size;
    e.size = info.uncompressed_size;
    e.directoryPos = pos.pos_in_zip_directory;
    e.number = pos.num_of_file;
    entries_.push_back(std::move(e));
  }
  return {};
}

const ZipArchive::Entry* ZipArchive::find(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (sameNameIgnoringCase(e.name, name)) return &e;
  }
  return nullptr;
}

std::pair<std::string, Error> ZipArchive::read(const Entry& entry, size_t maxBytes) const {
  if (entry.flags & kFlagEncrypted) return {{}, Error::make("encrypted")};
  if (entry.method != kMethodStored && entry.method != kMethodDeflated) {
    return {{},
            Error::make("compression method " + std::to_string(entry.method) + " not supported")};
  }
  if (entry.size > maxBytes) {
    return {{}, tooLarge(maxBytes)};
  }
  if (!source_ || entry.packedSize > source_->memory.bytes.size()) {
    return {{}, damaged("data outside the file")};
  }
  unzFile zip = source_->zip;
  const unz64_file_pos pos{entry.directoryPos, entry.number};
  if (unzGoToFilePos64(zip, &pos) != UNZ_OK) return {{}, damaged("entry " + entry.name + " lost")};
  // Raw: minizip gives the packed bytes as they are, and the inflating, with its bound, is ours.
  // Opening checks the local header against the directory; its sizes may be zero when the
  // writer put them in a descriptor after the data, so the directory's count.
  int method = 0, level = 0;
  if (unzOpenCurrentFile2(zip, &method, &level, 1) != UNZ_OK) {
    return {{}, damaged("no local header matching the directory")};
  }
  std::string out;
  BoundedInflate inflater(entry.size);
  std::string piece(kPieceBytes, '\0');
  Error err;
  uint64_t packed = 0;
  for (;;) {
    const int n = unzReadCurrentFile(zip, piece.data(), kPieceBytes);
    if (n < 0) {
      err = damaged("data outside the file");
      break;
    }
    if (n == 0) break;
    packed += static_cast<unsigned>(n);
    if (entry.method == kMethodStored) {
      if (static_cast<unsigned>(n) > entry.size - out.size()) {
        err = damaged("size differs from the directory");
        break;
      }
      out.append(piece.data(), static_cast<size_t>(n));
    } else if ((err = inflater.feed(piece.data(), static_cast<size_t>(n)))) {
      break;
    }
  }
  unzCloseCurrentFile(zip);
  if (err) return {{}, err};
  if (packed != entry.packedSize) return {{}, damaged("data outside the file")};
  if (entry.method == kMethodDeflated) {
    auto [inflated, inflateErr] = inflater.finish();
    if (inflateErr) return {{}, inflateErr};
    out = std::move(inflated);
  } else if (out.size() != entry.size) {
    return {{}, damaged("size differs from the directory")};
  }
  if (crc32_z(0, reinterpret_cast<const Bytef*>(out.data()), out.size()) != entry.crc) {
    return {{}, damaged("CRC-32 mismatch")};
  }
  return {std::move(out), {}};
}

}  // namespace tovrik
