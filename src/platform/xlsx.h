// A small reader of XLSX workbooks: finds a sheet by its name through the workbook part and
// its relationships, and gives its rows in order with each cell as text (shared strings,
// inline strings, numbers exactly as the workbook wrote them, booleans as TRUE/FALSE).
// Every part is read with a size bound, so a damaged or hostile file ends with an error
// value, never with a crash, a hang or the machine's memory spent.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace tovrik {

// No part of a workbook is inflated beyond this many bytes.
inline constexpr size_t kXlsxMaxPartBytes = 16u << 20;

// "A" → 1, "Z" → 26, "AA" → 27, up to "XFD" (16384); 0 for anything else.
int xlsxColumnNumber(std::string_view letters);

struct XlsxCell {
  int column = 0;  // 1 is column A
  std::string text;
};

struct XlsxRow {
  int number = 0;               // as the sheet numbers it, 1-based
  std::vector<XlsxCell> cells;  // only cells with text, in the order the sheet holds them

  // The text of the cell in `column` ("B", "AA"); empty when the cell is empty or missing.
  const std::string& cell(std::string_view column) const;
  const std::string& cell(int column) const;
};

struct XlsxSheet {
  std::string name;
  std::vector<XlsxRow> rows;  // rows with at least one cell of text, in sheet order
};

class XlsxWorkbook {
 public:
  ~XlsxWorkbook();
  XlsxWorkbook(const XlsxWorkbook&) = delete;
  XlsxWorkbook& operator=(const XlsxWorkbook&) = delete;

  // Opens the file and reads its list of sheets and its shared strings. A file that is
  // missing, not a zip or a zip without a workbook part gives an error naming the path.
  static std::pair<std::unique_ptr<XlsxWorkbook>, Error> open(const std::string& path);
  // The same for a workbook held in memory; `label` stands for the path in messages.
  static std::pair<std::unique_ptr<XlsxWorkbook>, Error> openBytes(std::string bytes,
                                                                   const std::string& label);

  // Sheet names in workbook order.
  std::vector<std::string> sheetNames() const;
  bool hasSheet(std::string_view name) const;
  // Reads the sheet of that name (exact match). A missing sheet or a damaged sheet part is
  // an error.
  std::pair<XlsxSheet, Error> sheet(std::string_view name) const;

 private:
  struct Impl;
  explicit XlsxWorkbook(std::unique_ptr<Impl> impl);
  static std::pair<std::unique_ptr<XlsxWorkbook>, Error> load(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovrik
