// The zip reader on archives written field by field: the forms real writers use, damaged and
// hostile archives, and the bound on what one entry may inflate to.
#include "platform/zip_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/tempdir.h"
#include "support/zip_writer.h"

namespace tovrik {
namespace {

using test::ZipEntryPlan;
using test::ZipLayout;

// Size of the end record without a comment. Archives built without one end in exactly these bytes,
// so size() - kEndSize finds the record.
constexpr size_t kEndSize = 22;
// The fixed part of a directory entry; the name follows it and then the extra field.
constexpr size_t kDirectoryEntrySize = 46;

ZipArchive openOk(std::string bytes) {
  auto [zip, err] = ZipArchive::open(std::move(bytes));
  EXPECT_FALSE(err) << err.text();
  return std::move(zip);
}

// The error reading `name`, or the error opening the archive when `name` is empty.
std::string errorOf(const std::string& bytes, const std::string& name, size_t maxBytes = 1 << 20) {
  auto [zip, err] = ZipArchive::open(bytes);
  // The opening error comes first, since a failed open leaves no entry to look for. Where nothing
  // went wrong the text is "<nil>", which the test of the bound compares with.
  if (name.empty() || err) return err.text();
  const ZipArchive::Entry* entry = zip.find(name);
  if (!entry) return "no entry " + name;
  return zip.read(*entry, maxBytes).second.text();
}

void put32(std::string& bytes, size_t at, uint32_t v) {
  // Zip fields are little-endian, so the low byte goes first: 0x00187777 is written as 77 77 18
  // 00. at() throws if an offset computed by a test lies outside the archive.
  for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<char>(v >> (8 * i) & 0xFF);
}

// A copy of `bytes` with one little-endian field overwritten.
std::string patched(std::string bytes, size_t at, uint32_t v) {
  put32(bytes, at, v);
  return bytes;
}

uint32_t get32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  // Goes from the highest byte down. Without the cast a byte of 0x80 or more could be
  // sign-extended and overwrite the bits above it.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes.at(at + i));
  return v;
}

TEST(ZipReader, ReadsTheFormsWritersUse) {
  std::string sheet;
  for (int i = 0; i < 2000; ++i)
    sheet += "<row r=\"" + std::to_string(i) + "\"><c><v>1</v></c></row>";
  // With a data descriptor the sizes and the CRC follow the data, so the reader has to take them
  // from the directory. The empty entries make sure that no content is a result and not an error.
  const std::vector<ZipEntryPlan> entries = {
      {.name = "mimetype", .content = "stored as it is", .method = 0},
      {.name = "xl/worksheets/sheet1.xml", .content = sheet},
      {.name = "after-descriptor.xml", .content = "<a>温度</a>", .dataDescriptor = true},
      {.name = "stored-descriptor", .content = "plain", .method = 0, .dataDescriptor = true},
      {.name = "zip64.xml", .content = sheet.substr(0, 500), .zip64 = true},
      {.name = "empty", .content = ""},
      {.name = "empty-stored", .content = "", .method = 0},
  };
  // In the "comment" case the false record takes 18 of the 40 x's, and its comment length reads
  // "xx", 0x7878 or 30840, with only 22 bytes left, so the search has to go on to the real one.
  // The longest comment, 65535 bytes, puts the end record 65557 bytes before the end of the file.
  const std::pair<const char*, ZipLayout> layouts[] = {
      {"plain", {}},
      {"zip64 end record", {.zip64End = true}},
      // A comment holding what looks like an end record whose own comment runs past the file.
      {"comment", {.comment = "made by PK\x05\x06" + std::string(40, 'x')}},
      {"longest comment", {.comment = std::string(0xFFFF, 'c')}},
  };
  for (const auto& [what, layout] : layouts) {
    SCOPED_TRACE(what);
    ZipArchive zip = openOk(test::zipBytes(entries, layout));
    // Fatal, because the loop below indexes both lists with the same number.
    ASSERT_EQ(zip.entries().size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(zip.entries()[i].name, entries[i].name);
      auto [content, err] = zip.read(zip.entries()[i], 1 << 20);
      EXPECT_FALSE(err) << entries[i].name << ": " << err.text();
      EXPECT_EQ(content, entries[i].content) << entries[i].name;
    }
  }

  // Names are found with ASCII letters in any case, and only whole.
  ZipArchive zip = openOk(test::zipBytes(entries));
  // find() returns a pointer into entries(), so comparing addresses shows that the very entry was
  // found and not just one with a like name.
  EXPECT_EQ(zip.find("XL/Worksheets/SHEET1.xml"), &zip.entries()[1]);
  EXPECT_EQ(zip.find("zip64.XML"), &zip.entries()[4]);
  EXPECT_EQ(zip.find("xl/worksheets/sheet1.xm"), nullptr);
  EXPECT_EQ(zip.find("xl/worksheets/sheet1.xml "), nullptr);
  EXPECT_EQ(zip.find(""), nullptr);
}

TEST(ZipReader, DamagedArchivesAreErrors) {
  const std::string content = "<workbook><sheets/></workbook>";
  const std::string good = test::zipBytes({{.name = "a.xml", .content = content}});
  const size_t end = good.size() - kEndSize;
  // Offset 16 of the end record holds the start of the directory; the patches below are counted
  // from it.
  const size_t directory = get32(good, end + 16);
  const std::string zip64 =
      test::zipBytes({{.name = "a.xml", .content = content}}, {.zip64End = true});
  // The zip64 locator is 20 bytes long and stands right before the end record.
  const size_t locator = zip64.size() - kEndSize - 20;
  // Sets the name the cases look up and fills in the content where a case gives none, so a case
  // states only the field that is wrong.
  auto oneEntry = [&](ZipEntryPlan plan) {
    plan.name = "a.xml";
    if (plan.content.empty()) plan.content = content;
    return test::zipBytes({plan});
  };

  struct Case {
    const char* what;
    std::string bytes;
    const char* entry;  // empty: opening fails
    const char* message;
  };
  // In the end record, offset 4 holds two disk numbers, 8 two entry counts, 12 the directory's
  // size and 16 its start; 0x00020002 thus sets both counts to 2. In a directory entry, 20 is the
  // packed size and 42 the place of the local header. The large values stop short of 0xFFFFFFFF,
  // which would mean that the real value is in a zip64 field. Cutting 10 bytes off the front
  // leaves the end record whole but makes the directory's start point 10 bytes too far.
  const Case cases[] = {
      {"nothing", "", "", "Not a zip archive"},
      {"not a zip", "PK but not really a zip archive at all", "", "Not a zip archive"},
      {"end record cut off", good.substr(0, good.size() - 1), "", "Not a zip archive"},
      {"front cut off", good.substr(10), "", "directory entry 1 has no signature"},
      {"directory outside the file", patched(good, end + 16, 0x7FFFFFF0), "",
       "central directory outside the file"},
      {"directory larger than the file", patched(good, end + 12, 0xFFFFFF), "",
       "central directory outside the file"},
      {"more entries counted than written", patched(good, end + 8, 0x00020002), "",
       "directory entry 2 cut short"},
      {"zip64 end record outside the file", patched(zip64, locator + 8, 0x7FFFFFF0), "",
       "zip64 end record missing"},
      {"spanned over disks", patched(good, end + 4, 0x00010001), "",
       "multi-disk archives not supported"},
      {"local header outside the file", patched(good, directory + 42, 0x7FFFFFF0), "a.xml",
       "damaged zip archive: no local header"},
      {"local header not where the directory says", patched(good, directory + 42, 1), "a.xml",
       "no local header"},
      {"data outside the file", patched(good, directory + 20, 0x7FFFFFF0), "a.xml",
       "data outside the file"},
      {"wrong CRC", oneEntry({.crc = 0x12345678}), "a.xml", "damaged zip archive: CRC-32 mismatch"},
      {"directory size too small", oneEntry({.size = 5}), "a.xml",
       "size differs from the directory"},
      {"directory size too large", oneEntry({.size = 500}), "a.xml",
       "size differs from the directory"},
      {"stored size differs", oneEntry({.method = 0, .size = 5}), "a.xml",
       "size differs from the directory"},
      {"deflate stream cut short", oneEntry({.packed = test::rawDeflate(content).substr(0, 10)}),
       "a.xml", "compressed data broken"},
      {"not deflate data", oneEntry({.packed = std::string(20, '\xFF')}), "a.xml",
       "compressed data broken"},
      {"unsupported method", oneEntry({.method = 12}), "a.xml",
       "compression method 12 not supported"},
      {"encrypted", oneEntry({.flags = 1}), "a.xml", "encrypted"},
  };
  for (const Case& c : cases) {
    const std::string err = errorOf(c.bytes, c.entry);
    EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
  }
  // The zip64 extra field must hold every field the directory marks as all ones.
  std::string noExtra = test::zipBytes({{.name = "a.xml", .content = content, .zip64 = true}});
  // The directory's start plus the 46 fixed bytes plus the 5 of "a.xml" is where the extra field
  // begins. The low half of the new value is its kind, 0x7777, and the high half its length,
  // 0x0018 or 24 bytes.
  put32(noExtra, get32(noExtra, noExtra.size() - kEndSize + 16) + kDirectoryEntrySize + 5,
        0x00187777);  // another kind of extra field, over the zip64 one
  EXPECT_NE(errorOf(noExtra, "").find("no zip64 field for a.xml"), std::string::npos)
      << errorOf(noExtra, "");
}

// A bomb: 64 MiB of zeros packs into some 64 KiB. Nothing is inflated past the bound, whatever
// the directory says.
TEST(ZipReader, InflatesNoFurtherThanTheBound) {
  const std::string zeros(64u << 20, '\0');
  const std::string packed = test::rawDeflate(zeros);
  // Shows that the packed data is itself well below the bound, so only the inflated size can trip
  // it.
  ASSERT_LT(packed.size(), 1u << 20);
  const std::string honest =
      test::zipBytes({{.name = "b", .crc = 0, .size = zeros.size(), .packed = packed}});
  // The directory states 67108864 bytes, more than the bound of 16 MiB, so the entry is refused as
  // too large.
  EXPECT_EQ(errorOf(honest, "b", 16u << 20), "larger than 16777216 bytes");
  const std::string lying =
      test::zipBytes({{.name = "b", .crc = 0, .size = 1000, .packed = packed}});
  // Here the stated 1000 bytes are within the bound, and the error comes from the data yielding
  // more than the directory says.
  EXPECT_EQ(errorOf(lying, "b", 16u << 20), "damaged zip archive: size differs from the directory");

  // The bound itself is allowed.
  const std::string exact = test::zipBytes({{.name = "c", .content = std::string(1000, 'x')}});
  // An entry of 1000 bytes passes with a bound of 1000 and fails with 999, which fixes the
  // comparison on both sides.
  EXPECT_EQ(errorOf(exact, "c", 1000), "<nil>");
  EXPECT_EQ(errorOf(exact, "c", 999), "larger than 999 bytes");
}

TEST(ZipReader, OpensFilesWithinTheirBound) {
  test::TempDir dir;
  const std::string bytes = test::zipBytes({{.name = "a", .content = "x"}});
  auto [zip, err] = ZipArchive::openFile(dir.write("a.zip", bytes));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(zip.read(zip.entries().at(0), 10).first, "x");

  // A sparse file: its size is refused before anything is read.
  const std::string big = dir.write("big.zip", bytes);
  // Growing the file adds a hole that takes up no disk space, so a file one byte over the 256 MiB
  // bound costs the test next to nothing.
  std::filesystem::resize_file(big, kZipMaxArchiveBytes + 1);
  const std::pair<std::string, std::string> failures[] = {
      {dir.file("absent.zip"), "No such file"},
      {dir.path(), "cannot read: is a directory"},
      {big, "larger than 268435456 bytes"},
  };
  for (const auto& [path, message] : failures) {
    // The texts are compared whole and hold no path; in the workbook tests the same "No such file"
    // appears behind "open" and the path.
    EXPECT_EQ(ZipArchive::openFile(path).second.text(), message) << path;
  }
}

}  // namespace
}  // namespace tovrik
