// Comma-separated records with standard quoting, read one record at a time.
#include "platform/csv.h"

#include <fmt/format.h>

namespace tovrik {

CsvReader::CsvReader(std::string_view text, char separator) : text_(text), sep_(separator) {}

size_t CsvReader::lineEnd(size_t from) const {
  size_t nl = text_.find('\n', from);
  return nl == std::string_view::npos ? text_.size() : nl;
}

std::optional<CsvRecord> CsvReader::next() {
  for (;;) {
    // The test is >= because skipping a last line that has no newline sets pos_ one past the end
    // of the text.
    if (pos_ >= text_.size()) return std::nullopt;
    size_t eol = lineEnd(pos_);
    std::string_view line = text_.substr(pos_, eol - pos_);
    if (line.empty() || line == "\r") {  // empty lines carry no record
      pos_ = eol + 1;
      ++line_;
      continue;
    }
    CsvRecord rec;
    rec.line = line_;
    size_t end = 0;
    int lines = 0;
    rec.err = parseRecord(rec.fields, end, lines);
    if (rec.err) {
      rec.fields.clear();
      // Resumes after the line where the record began, even if an unclosed quote made the parser
      // run to the end of the text.
      pos_ = eol + 1;
      ++line_;
    } else {
      pos_ = end;
      line_ += lines;
    }
    return rec;
  }
}

Error CsvReader::parseRecord(std::vector<std::string>& fields, size_t& end, int& lines) {
  const size_t n = text_.size();
  size_t i = pos_;
  lines = 0;
  // A '\r' ends a line only before '\n' or at the end of the text; elsewhere it is ordinary field
  // data.
  auto atLineEnd = [&](size_t k) {
    return k >= n || text_[k] == '\n' || (text_[k] == '\r' && (k + 1 >= n || text_[k + 1] == '\n'));
  };
  // Moves past the line end at k and counts it.
  auto pastLineEnd = [&](size_t k) {
    if (k < n && text_[k] == '\r') ++k;
    if (k < n && text_[k] == '\n') ++k;
    ++lines;
    return k;
  };
  auto fail = [&](std::string_view what) {
    return Error::make(fmt::format("record on line {}: {}", line_, what));
  };

  // Each pass reads one field. After a trailing separator the next pass starts at the line end and
  // adds an empty field, so "a," gives two fields.
  for (;;) {
    std::string field;
    if (i < n && text_[i] == '"') {
      ++i;
      for (;;) {
        if (i >= n) return fail("missing \" at the end of a quoted field");
        char c = text_[i];
        if (c == '"') {
          if (i + 1 < n && text_[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        if (c == '\r' && i + 1 < n && text_[i + 1] == '\n') {  // a quoted line end reads as \n
          field += '\n';
          i += 2;
          ++lines;
          continue;
        }
        if (c == '\n') ++lines;
        field += c;
        ++i;
      }
      // atLineEnd comes first because it is true at the end of the text, where text_[i] must not
      // be read.
      if (!(atLineEnd(i) || text_[i] == sep_)) return fail("extraneous \" in a quoted field");
    } else {
      while (!atLineEnd(i) && text_[i] != sep_) {
        if (text_[i] == '"') return fail("bare \" in a non-quoted field");
        field += text_[i++];
      }
    }
    fields.push_back(std::move(field));
    if (atLineEnd(i)) {
      end = pastLineEnd(i);
      return {};
    }
    ++i;  // the separator
  }
}

}  // namespace tovrik
