// A small zip writer for tests: well-formed archives for workbooks made by hand, and the forms
// real writers use (data descriptors, zip64 fields) or damaged ones no writer should produce
// (a wrong CRC, sizes that lie, an unknown method), each chosen per entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovrik::test {

struct ZipEntryPlan {
  std::string name{};
  std::string content{};
  uint16_t method = 8;  // 8: deflated; any other number: the content written as it is
  uint16_t flags = 0;   // general-purpose bits besides the data-descriptor bit
  // Local header's CRC and sizes zero, the real ones in a descriptor after the data.
  bool dataDescriptor = false;
  // Sizes and header offset all ones in the directory, the real values in a zip64 extra field.
  bool zip64 = false;
  std::optional<uint32_t> crc{};        // written instead of the content's CRC-32
  std::optional<uint64_t> size{};       // written instead of the content's size
  std::optional<std::string> packed{};  // written as the entry's data instead of the content packed
};

struct ZipLayout {
  bool zip64End = false;  // a zip64 end record and its locator before the end record
  std::string comment{};  // the archive comment after the end record
};

// The bytes of an archive with these entries, in this order.
std::string zipBytes(const std::vector<ZipEntryPlan>& entries, const ZipLayout& layout = {});

// The content deflated raw, as a zip entry holds it.
std::string rawDeflate(const std::string& content);

}  // namespace tovrik::test
