// A reader of comma-separated records with standard quoting: fields may be quoted, a
// doubled quote inside a quoted field is one quote, quoted fields may span lines, records
// may have differing numbers of fields, and empty lines are skipped. A malformed record is
// reported on its own and reading goes on at the line after the one where it began, so
// one bad line never hides the rest of the file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace tovrik {

struct CsvRecord {
  std::vector<std::string> fields;  // empty when `err` is set
  Error err;                        // the record is malformed
  int line = 0;                     // 1-based line where the record begins
};

class CsvReader {
 public:
  // `text` must outlive the reader.
  explicit CsvReader(std::string_view text, char separator = ',');

  // The next record, or nothing at the end of the text.
  std::optional<CsvRecord> next();

 private:
  // Parses one record from pos_; on success pos_ moves past it.
  Error parseRecord(std::vector<std::string>& fields, size_t& end, int& lines);
  size_t lineEnd(size_t from) const;  // index of the '\n' ending the line, or size

  std::string_view text_;
  char sep_;
  size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace tovrik
