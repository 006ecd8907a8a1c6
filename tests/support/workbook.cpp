// Test workbooks through libxlsxwriter, test zips through our own writer and reader.
#include "support/workbook.h"

#include <xlsxwriter.h>

#include <fstream>
#include <stdexcept>

#include "platform/xlsx.h"
#include "platform/zip_reader.h"
#include "support/zip_writer.h"

namespace tovrik::test {

void writeWorkbook(const std::string& path, const std::vector<WorkbookSheet>& sheets,
                   bool inlineStrings) {
  // Written row by row, constant-memory mode keeps texts in their cells.
  lxw_workbook_options options{};
  // In constant-memory mode libxlsxwriter flushes a row once a later one begins and cannot go back
  // to it. The loops below must therefore keep rows outermost and ascending.
  options.constant_memory = inlineStrings ? LXW_TRUE : LXW_FALSE;
  lxw_workbook* book = workbook_new_opt(path.c_str(), &options);
  if (!book) throw std::runtime_error("cannot create workbook " + path);
  for (const auto& sheet : sheets) {
    lxw_worksheet* ws = workbook_add_worksheet(book, sheet.name.c_str());
    if (!ws) throw std::runtime_error("cannot add sheet " + sheet.name);
    for (size_t r = 0; r < sheet.rows.size(); ++r) {
      for (size_t c = 0; c < sheet.rows[r].size(); ++c) {
        const auto row = static_cast<lxw_row_t>(r);
        const auto col = static_cast<lxw_col_t>(c);
        const WorkbookCell& cell = sheet.rows[r][c];
        // Each get_if yields null unless the cell holds that type. An empty cell matches none of
        // the three and is not written, but its column is still counted: in {"a", nothing, 2.0}
        // the number lands in column C.
        if (auto* s = std::get_if<std::string>(&cell)) {
          worksheet_write_string(ws, row, col, s->c_str(), nullptr);
        } else if (auto* d = std::get_if<double>(&cell)) {
          worksheet_write_number(ws, row, col, *d, nullptr);
        } else if (auto* b = std::get_if<bool>(&cell)) {
          worksheet_write_boolean(ws, row, col, *b ? 1 : 0, nullptr);
        }
      }
    }
  }
  // libxlsxwriter assembles the file and frees the book in this call, so an unwritable path shows
  // up here rather than at creation. The book must not be used afterwards.
  if (workbook_close(book) != LXW_NO_ERROR) throw std::runtime_error("cannot write " + path);
}

void writeZip(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<ZipEntryPlan> plans;
  // The other plan fields keep their defaults, so entries are deflated and carry their true CRC
  // and sizes.
  for (const auto& [name, content] : entries) plans.push_back({.name = name, .content = content});
  const std::string bytes = zipBytes(plans);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream buffers its output, so a failed write may appear only at the flush; it is tested
  // here because the destructor would hide it.
  if (!f.flush()) throw std::runtime_error("cannot write zip " + path);
}

std::vector<std::pair<std::string, std::string>> readZip(const std::string& path) {
  auto [zip, err] = ZipArchive::openFile(path);
  if (err) throw std::runtime_error("cannot open zip " + path + ": " + err.text());
  // A list rather than a map keeps the archive order and lets entries with the same name both
  // appear.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : zip.entries()) {
    auto [content, readErr] = zip.read(entry, kXlsxMaxPartBytes);
    if (readErr) throw std::runtime_error("cannot read " + entry.name + ": " + readErr.text());
    out.emplace_back(entry.name, std::move(content));
  }
  return out;
}

}  // namespace tovrik::test
