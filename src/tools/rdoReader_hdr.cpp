// The reply-header generator: reads the plant workbook's sheet of fixed-read reply data and
// prints, per board, the res40 … res47 lines of its configuration section.
#include "tools/rdoReader_hdr.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "platform/logs.h"

namespace tovrik {
namespace {

// The name in column G follows a prefix of this many bytes (one CJK character, typically).
constexpr size_t kNamePrefixBytes = 3;

DatHdrBoard& boardFor(std::vector<DatHdrBoard>& boards, const std::string& gldz, long long n) {
  for (auto& b : boards) {
    if (b.gldz == gldz) return b;
  }
  boards.push_back({gldz, n, {}});
  return boards.back();
}

void writeStderr(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

DatHdrScan ScanDatHdr(const XlsxSheet& sheet) {
  DatHdrScan scan;
  for (const XlsxRow& row : sheet.rows) {
    const std::string& gldz = row.cell("B");
    std::optional<int64_t> n = parseDecimal(gldz);
    if (!n) continue;  // headings, titles and notes describe no board
    DatHdrBoard& board = boardFor(scan.boards, gldz, *n);

    const std::string& gnm = row.cell("C");
    const std::string& sjzjs = row.cell("F");
    const std::string& name = row.cell("G");
    std::string missing;
    for (auto [column, text] : {std::pair{"C", &gnm}, {"F", &sjzjs}, {"G", &name}}) {
      if (text->empty()) missing += missing.empty() ? column : std::string("、") + column;
    }
    if (!missing.empty()) {
      scan.skipped.push_back(sprintf("第%d行缺少%s列，已跳过", row.number, missing));
      continue;
    }
    if (name.size() < kNamePrefixBytes) {
      scan.skipped.push_back(
          sprintf("第%d行G列名称不足%d字节，已跳过:%s", row.number, kNamePrefixBytes, name));
      continue;
    }
    const std::string item = sprintf("%s:%s", name.substr(kNamePrefixBytes), sjzjs);
    for (int k = 0; k < 8; ++k) {
      // The codes are written without their base, so "40H", "0x40" and "40,44" all name 0x40.
      if (gnm.find(sprintf("%d", 40 + k)) != std::string::npos) board.items[k].push_back(item);
    }
  }
  std::stable_sort(scan.boards.begin(), scan.boards.end(),
                   [](const DatHdrBoard& a, const DatHdrBoard& b) {
                     return a.number != b.number ? a.number < b.number : a.gldz < b.gldz;
                   });
  return scan;
}

std::string DatHdrSections(const std::vector<DatHdrBoard>& boards) {
  std::string out;
  for (const DatHdrBoard& board : boards) {
    if (!out.empty()) out += '\n';
    out += sprintf("[kzb:%s]\n", board.gldz);
    for (int k = 0; k < 8; ++k) {
      const auto& items = board.items[k];
      if (items.empty()) {
        // A board reads res44 … res47 from res40 … res43 when the key is absent: a code the
        // workbook leaves empty must not decode its replies with the lower code's layout.
        if (k >= 4 && !board.items[k - 4].empty()) out += sprintf("res%02x =\n", 0x40 + k);
        continue;
      }
      std::string line = sprintf("res%02x = ", 0x40 + k);
      for (size_t i = 0; i < items.size(); ++i) line += (i ? "," : "") + items[i];
      out += line + '\n';
    }
  }
  return out;
}

int ParseDatHdr(const std::string& xfile) {
  auto [book, err] = XlsxWorkbook::open(xfile);
  if (err) {
    consolePrintln("读取xlsx文件失败:", "<nil>", err);
    return 1;
  }
  if (!book->hasSheet(kDatHdrSheet)) {
    consolePrintln(sprintf("读取xlsx文件失败: 缺少工作表【%s】", kDatHdrSheet), xfile);
    return 1;
  }
  auto [sheet, sheetErr] = book->sheet(kDatHdrSheet);
  if (sheetErr) {
    consolePrintln(sprintf("读取xlsx文件失败: 工作表【%s】无法读取", kDatHdrSheet), sheetErr);
    return 1;
  }
  DatHdrScan scan = ScanDatHdr(sheet);
  for (const auto& line : scan.skipped) writeStderr(line + '\n');
  consoleWrite(DatHdrSections(scan.boards));
  return 0;
}

}  // namespace tovrik
