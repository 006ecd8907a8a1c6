// Zip archives written field by field, with zlib for deflate and CRC-32.
#include "support/zip_writer.h"

#include <zlib.h>

#include <stdexcept>

namespace tovrik::test {
namespace {

// In a 32-bit size or offset field this value tells a reader to take the real number from the
// zip64 data.
constexpr uint32_t kAllOnes = 0xFFFFFFFF;

// Zip numbers are little-endian, low byte first: 0x04034b50 comes out as 50 4b 03 04. Higher bits
// are dropped, so the caller must pick a field wide enough.
void put16(std::string& out, uint64_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8 & 0xFF);
}
void put32(std::string& out, uint64_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16 & 0xFFFF);
}
void put64(std::string& out, uint64_t v) {
  put32(out, v & kAllOnes);
  put32(out, v >> 32);
}

}  // namespace

std::string rawDeflate(const std::string& content) {
  z_stream zs{};
  // Negative window bits make zlib leave out its own header and checksum, which a zip entry must
  // not contain.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound gives the largest possible output, so a single deflate call with Z_FINISH can
  // complete. The buffer is cut to the bytes produced afterwards.
  std::string out(deflateBound(&zs, content.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  zs.avail_in = static_cast<uInt>(content.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

std::string zipBytes(const std::vector<ZipEntryPlan>& entries, const ZipLayout& layout) {
  std::string out, directory;
  for (const ZipEntryPlan& e : entries) {
    // Given packed bytes win over the method, while the method number is still written to the
    // headers. The CRC and size below come from the unpacked content unless the plan overrides
    // them.
    const std::string data = e.packed        ? *e.packed
                             : e.method == 8 ? rawDeflate(e.content)
                                             : e.content;
    const uint32_t crc = e.crc.value_or(static_cast<uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(e.content.data()), e.content.size())));
    const uint64_t size = e.size.value_or(e.content.size());
    // Taken before the local header is appended, since the directory must point at that header and
    // not at the data.
    const uint64_t offset = out.size();
    const uint16_t flags = e.flags | (e.dataDescriptor ? 0x0008 : 0);

    std::string localExtra;
    if (e.zip64) {
      put16(localExtra, 0x0001);
      // Two 8-byte values, the unpacked size first and the packed size second. The directory's
      // version adds the header offset, which makes 24.
      put16(localExtra, 16);
      put64(localExtra, size);
      put64(localExtra, data.size());
    }
    put32(out, 0x04034b50);
    put16(out, e.zip64 ? 45 : 20);
    put16(out, flags);
    put16(out, e.method);
    put32(out, 0);  // time and date
    put32(out, e.dataDescriptor ? 0 : crc);
    put32(out, e.dataDescriptor ? 0 : e.zip64 ? kAllOnes : data.size());
    put32(out, e.dataDescriptor ? 0 : e.zip64 ? kAllOnes : size);
    put16(out, e.name.size());
    put16(out, localExtra.size());
    out += e.name + localExtra + data;
    if (e.dataDescriptor) {
      put32(out, 0x08074b50);
      put32(out, crc);
      put32(out, data.size());
      put32(out, size);
    }

    std::string extra;
    if (e.zip64) {
      put16(extra, 0x0001);
      put16(extra, 24);
      put64(extra, size);
      put64(extra, data.size());
      put64(extra, offset);
    }
    put32(directory, 0x02014b50);
    put16(directory, e.zip64 ? 45 : 20);
    put16(directory, e.zip64 ? 45 : 20);
    put16(directory, flags);
    put16(directory, e.method);
    put32(directory, 0);
    put32(directory, crc);
    put32(directory, e.zip64 ? kAllOnes : data.size());
    put32(directory, e.zip64 ? kAllOnes : size);
    put16(directory, e.name.size());
    put16(directory, extra.size());
    put16(directory, 0);  // comment
    put16(directory, 0);  // disk
    put16(directory, 0);  // internal attributes
    put32(directory, 0);  // external attributes
    put32(directory, e.zip64 ? kAllOnes : offset);
    directory += e.name + extra;
  }
  // Directory records were gathered apart because they must follow all the entries. One stored
  // entry "a" holding "hi" takes 30 + 1 + 2 = 33 bytes, so the directory starts at 33, is 46 + 1 =
  // 47 bytes long, and the 22-byte end record brings the archive to 102.
  const uint64_t directoryOffset = out.size();
  out += directory;
  if (layout.zip64End) {
    const uint64_t at = out.size();
    put32(out, 0x06064b50);
    // Two 2-byte versions, two 4-byte disk numbers and four 8-byte values: 4 + 8 + 32 = 44.
    put64(out, 44);  // the record's size after this field
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, entries.size());
    put64(out, entries.size());
    put64(out, directory.size());
    put64(out, directoryOffset);
    put32(out, 0x07064b50);
    put32(out, 0);
    // The locator holds the position of the zip64 end record, so that position had to be saved
    // before the record was written.
    put64(out, at);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put32(out, 0);  // disk numbers
  // With zip64End the counts, size and offset are all ones, which sends a reader to the zip64
  // record even for a small archive.
  put16(out, layout.zip64End ? 0xFFFF : entries.size());
  put16(out, layout.zip64End ? 0xFFFF : entries.size());
  put32(out, layout.zip64End ? kAllOnes : directory.size());
  put32(out, layout.zip64End ? kAllOnes : directoryOffset);
  put16(out, layout.comment.size());
  out += layout.comment;
  return out;
}

}  // namespace tovrik::test
