// The reply-header generator (-start-hdr): turns the plant workbook's documentation of the
// boards' fixed-read replies into configuration sections.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "platform/xlsx.h"

namespace tovrik {

// The workbook sheet that documents the fixed-read replies, one row per datum: column B the
// board address, C the function codes carrying the datum, F its byte count, G its name
// after a 3-byte prefix.
inline constexpr const char* kDatHdrSheet = "固定读回复";

// What the sheet documents for one board.
struct DatHdrBoard {
  std::string gldz;      // the address exactly as column B writes it ("1" and "01" differ)
  long long number = 0;  // its value, for ordering
  // For fixed-read code 0x40 + k, the reply-header items "name:count" in sheet order.
  std::array<std::vector<std::string>, 8> items;
};

struct DatHdrScan {
  // Every address of column B, ascending by value, in text order for equal values.
  std::vector<DatHdrBoard> boards;
  // One line for each row of a board that had to be passed over, naming the row.
  std::vector<std::string> skipped;
};

// Reads the boards' reply-header items out of the sheet.
DatHdrScan ScanDatHdr(const XlsxSheet& sheet);

// The boards as configuration sections ready to paste: "[kzb:N]" and one line
// "res4k = item,item,…" per code that has items.
std::string DatHdrSections(const std::vector<DatHdrBoard>& boards);

// The -start-hdr mode: reads the workbook, prints the sections on standard output and the
// skipped rows on standard error. Returns the exit status: 0 when done, 1 when the workbook
// or its sheet cannot be read.
int ParseDatHdr(const std::string& xfile);

}  // namespace tovrik
