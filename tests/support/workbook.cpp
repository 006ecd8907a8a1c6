// Test workbooks through libxlsxwriter, test zips through libzip.
#include "support/workbook.h"

#include <xlsxwriter.h>
#include <zip.h>

#include <stdexcept>

namespace tovrik::test {

void writeWorkbook(const std::string& path, const std::vector<WorkbookSheet>& sheets,
                   bool inlineStrings) {
  // Written row by row, constant-memory mode keeps texts in their cells.
  lxw_workbook_options options{};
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
  if (workbook_close(book) != LXW_NO_ERROR) throw std::runtime_error("cannot write " + path);
}

void writeZip(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& entries) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!z) throw std::runtime_error("cannot create zip " + path);
  for (const auto& [name, content] : entries) {
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE) < 0) {
      if (src) zip_source_free(src);
      zip_discard(z);
      throw std::runtime_error("cannot add " + name + " to " + path);
    }
  }
  // The contents are read here, while `entries` is still alive.
  if (zip_close(z) != 0) {
    zip_discard(z);
    throw std::runtime_error("cannot write zip " + path);
  }
}

std::vector<std::pair<std::string, std::string>> readZip(const std::string& path) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!z) throw std::runtime_error("cannot open zip " + path);
  std::vector<std::pair<std::string, std::string>> out;
  const zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    std::string content(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (!f || zip_fread(f, content.data(), st.size) != static_cast<zip_int64_t>(st.size)) {
      if (f) zip_fclose(f);
      zip_discard(z);
      throw std::runtime_error("cannot read " + path);
    }
    zip_fclose(f);
    out.emplace_back(st.name, std::move(content));
  }
  zip_discard(z);
  return out;
}

}  // namespace tovrik::test
