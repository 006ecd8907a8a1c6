// Workbooks for the tests, written by a real XLSX writer that is not ours (libxlsxwriter),
// and hand-made zips for the damaged files no writer would produce.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tovrik::test {

// A cell: nothing, text, a number or a boolean.
using WorkbookCell = std::variant<std::monostate, std::string, double, bool>;
// Row i of the list is written as sheet row i + 1; an empty row is not written at all, so the
// rows after it carry numbers that skip it.
using WorkbookRows = std::vector<std::vector<WorkbookCell>>;

struct WorkbookSheet {
  std::string name;
  WorkbookRows rows;
};

// Writes the sheets in order to `path`. With `inlineStrings` texts go into the cells
// themselves and the workbook has no shared-strings part.
void writeWorkbook(const std::string& path, const std::vector<WorkbookSheet>& sheets,
                   bool inlineStrings = false);

// Writes a zip with exactly these entries (name, content), compressed.
void writeZip(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& entries);

// The entries of a zip file, in archive order.
std::vector<std::pair<std::string, std::string>> readZip(const std::string& path);

}  // namespace tovrik::test
