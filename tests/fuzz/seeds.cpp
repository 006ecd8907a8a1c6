// Writes the binary seeds of the fuzz targets into a directory, one subdirectory per target:
// workbooks from a real XLSX writer, and bus frames built by the controller's own builders.
// Text seeds are kept in tests/fuzz/corpus instead.
#include <filesystem>
#include <fstream>
#include <string>

#include "bus/frame.h"
#include "support/workbook.h"
#include "support/zip_writer.h"

namespace fs = std::filesystem;
using namespace tovrik;

namespace {

// Creates the directory if needed and replaces a file of the same name. Binary mode keeps
// line-feed bytes as they are on every platform.
void put(const fs::path& dir, const std::string& name, const std::string& bytes) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

// Copies by range rather than as a C string, so zero bytes, such as the one in the limit-reply
// seed, are kept.
std::string text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

void workbooks(const fs::path& dir) {
  fs::create_directories(dir);
  using test::WorkbookCell;
  // Address and byte count are numeric cells while the codes are text even for "40"; the empty
  // cells keep each value under its heading in the first row.
  auto row = [](double addr, const char* codes, double bytes, const char* name) {
    return std::vector<WorkbookCell>{{}, addr,  std::string(codes), {},
                                     {}, bytes, std::string(name)};
  };
  // Besides plain rows, the second sheet holds a blank row and a short one whose address is text
  // and which ends after the codes.
  const std::vector<test::WorkbookSheet> sheets = {{"说明", {{std::string("封面"), true}}},
                                                   {"固定读回复",
                                                    {{{},
                                                      std::string("地址"),
                                                      std::string("功能码"),
                                                      {},
                                                      {},
                                                      std::string("字节数"),
                                                      std::string("名称")},
                                                     row(1, "40", 2, "温l1_t1"),
                                                     row(1, "40,44", 2, "压l1_yl"),
                                                     row(2, "0x41", 1, "温l2_t1"),
                                                     {},
                                                     {{}, std::string("01"), std::string("42")}}}};
  test::writeWorkbook((dir / "shared.xlsx").string(), sheets, false);
  test::writeWorkbook((dir / "inline.xlsx").string(), sheets, true);
  // The same parts in the container forms other writers use: zip64 fields and end record,
  // data descriptors, stored entries.
  std::vector<test::ZipEntryPlan> parts;
  // Reads back the workbook written above, so that write must come first.
  for (auto& [name, content] : test::readZip((dir / "shared.xlsx").string())) {
    // The count before the push is the entry's index: entry 0 is deflated (method 8) with zip64
    // fields, entry 1 is stored (method 0) with a data descriptor, and so on in turn.
    const bool odd = parts.size() % 2 == 1;
    parts.push_back({.name = name,
                     .content = content,
                     .method = static_cast<uint16_t>(odd ? 0 : 8),
                     .dataDescriptor = odd,
                     .zip64 = !odd});
  }
  put(dir, "zip64.xlsx", test::zipBytes(parts, {.zip64End = true}));
}

void frames(const fs::path& dir) {
  // Address and function code, then a reply the master checks, or a request the board takes.
  auto seed = [&](const std::string& name, uint8_t addr, uint8_t fc, const Bytes& bytes) {
    // The braces make a two-character string; parentheses would mean a repeat count and a
    // character.
    put(dir, name, std::string{static_cast<char>(addr), static_cast<char>(fc)} + text(bytes));
  };
  Bytes fix(kFixReadReplySize, 0);
  fix[0] = 1;
  fix[1] = 0x43;
  // Comes after the address and function code are set, because changing them later would leave the
  // checksum stale.
  SetCrc16(fix);
  seed("fixread-reply", 1, 0x43, fix);
  seed("ok-reply", 1, 0x30, {1, kReplyO, kReplyK});
  seed("limit-reply", 1, 0x51, {1, 0x51, 0x00, 0x32});
  seed("probe", 1, kFcProbe, probeFrame(1));
  seed("fixread-request", 1, 0x40, fixReadFrame(1, 0x40, 5000));
  seed("set-frequency", 1, 0x30, setFrequencyFrame(1, 0x30, 4500));
  seed("start-stop", 1, kFcStartStop, startStopFrame(1, 0x80));
  seed("limit-read", 1, 0x50, limitReadFrame(1, 0x01, 0x02));
  seed("limit-write", 1, 0x60, limitWriteFrame(1, 0x01, 0x02, 0x32));
}

// Each seed is a header line, a formula line and then raw bytes. The target splits only at the
// first two line feeds, so the reply itself may contain 0x0A.
void replies(const fs::path& dir) {
  // The header's numbers add up to the reply's length: 2+2+2+2+2+1+1 = 12 bytes.
  Bytes reply = {0x01, 0x40, 0x2C, 0x01, 0x38, 0xFF, 0x38, 0xFF, 0x38, 0xFF, 0x90, 0x90};
  put(dir, "worked-example", "2-,l1_glgs_wd:2,a:2,b:2u,c:2U,1,d:1u\n*11,/10,-5\n" + text(reply));
  put(dir, "markers",
      "2-,x:2,y:2,z:2I\n+0\n" + text({0x01, 0x41, 0xEF, 0xFE, 0xEE, 0xFE, 0xFE, 0xEF}));
  put(dir, "thermocouple",
      "2-,l1_glgs_wd:2,l1_t1:2\n+5\n" + text({0x01, 0x40, 0x2C, 0x01, 0x15, 0x10}));
}

}  // namespace

int main(int argc, char** argv) {
  // Anything but exactly one argument exits with 2 before a file is written.
  if (argc != 2) return 2;
  const fs::path out = argv[1];
  workbooks(out / "xlsx");
  frames(out / "frame");
  replies(out / "reply_decoder");
  return 0;
}
