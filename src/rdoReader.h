// The type K thermocouple table built into the program, its loading, and the
// conversion of a thermocouple voltage in microvolts to tenths of a degree Celsius; and the
// reply-header generator, which turns the plant workbook's documentation of the boards'
// fixed-read replies into configuration sections.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "platform/xlsx.h"

namespace tovrik {

// The built-in table: "temperature,microvolts" lines, 0 °C upward, each ended by a line feed.
extern const char* const kRdoTableText;

// The built-in table, parsed at the first call: entry T is the voltage in microvolts at T °C.
// A bad line stops the loading with a message in the error log; the entries before it stay.
// The start-up calls it once, so that the polling path never pays for it.
const std::vector<int>& RdoTable();
// Parses any table text and appends its values to `out` (RdoTable's loader).
void loadRdoCsv(std::string_view text, std::vector<int>& out);

struct BinarySearchResult {
  int steps = 0;  // halving steps taken
  int index = 0;  // the entry found, or the one just below the target
  int value = 0;  // the entry's value
  bool found = false;
};

// Searches an ascending list. A target that is not in it ends at the entry just below,
// except below the first entry (index 0) and above the last (the last index).
BinarySearchResult BinarySearch(const std::vector<int>& dats, int target);

// Microvolts to tenths of °C by RdoTable(): 0 below the second entry, the last index times 10
// above the last entry, linear interpolation truncated to a tenth in between.
int CalcRdoWd(int mVy);
// The same over any table. An empty table gives 0.
int CalcRdoWd(const std::vector<int>& table, int mVy);

// ---- reply-header generator ------------------------------------------------------------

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
