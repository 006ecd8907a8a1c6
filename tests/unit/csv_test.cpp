// Reading comma-separated records: quoting, records of differing lengths, line ends, and
// malformed records that are reported alone while reading goes on.
#include "platform/csv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrik {
namespace {

using Fields = std::vector<std::string>;

// Every record of `text`: its fields, or "!" and its line for a malformed one.
std::vector<Fields> readAll(const std::string& text) {
  std::vector<Fields> out;
  CsvReader r(text);
  while (auto rec = r.next()) {
    if (rec->err)
      out.push_back({"!", std::to_string(rec->line)});
    else
      out.push_back(rec->fields);
  }
  return out;
}

TEST(CsvReader, ReadsRecordsAsStandardCsv) {
  struct Case {
    std::string text;
    std::vector<Fields> want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a,b,c\nd,e\n", {{"a", "b", "c"}, {"d", "e"}}},
      {"a,b", {{"a", "b"}}},                  // no final line end
      {"a,,b,\n", {{"a", "", "b", ""}}},      // empty fields keep their place
      {"\n\na\n\r\n\nb\n", {{"a"}, {"b"}}},   // empty lines carry no record
      {"a,b\r\nc\r\n", {{"a", "b"}, {"c"}}},  // CRLF line ends
      {"\"x,y\",\"say \"\"hi\"\"\"\n", {{"x,y", "say \"hi\""}}},
      {"\"two\nlines\",z\nnext\n", {{"two\nlines", "z"}, {"next"}}},
      {"\"crlf\r\ninside\"\r\n", {{"crlf\ninside"}}},
      {"\"\"\n", {{""}}},
      {" a , b \n", {{" a ", " b "}}},  // blanks are data
      {"a\rb,c\n", {{"a\rb", "c"}}},    // a lone CR is data
  };
  for (const auto& c : cases) EXPECT_EQ(readAll(c.text), c.want) << c.text;
}

TEST(CsvReader, MalformedRecordIsReportedAndReadingGoesOnAtTheNextLine) {
  struct Case {
    std::string text;
    std::vector<Fields> want;
  };
  const std::vector<Case> cases = {
      // A quote inside an unquoted field.
      {"a,b\nx,y\"z\nc\n", {{"a", "b"}, {"!", "2"}, {"c"}}},
      // Text after a closing quote.
      {"\"q\"x,1\nc\n", {{"!", "1"}, {"c"}}},
      // A quote that is never closed must not swallow the rest of the file.
      {"a\n\"open,1\nb,2\nc,3\n", {{"a"}, {"!", "2"}, {"b", "2"}, {"c", "3"}}},
      {"\"open", {{"!", "1"}}},
      // Line numbers count the lines a quoted field spans.
      {"\"1\n2\"\nbad\"\n", {{"1\n2"}, {"!", "3"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(readAll(c.text), c.want) << c.text;

  CsvReader r("x\"y\n");
  auto rec = r.next();
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->err);
  EXPECT_TRUE(rec->fields.empty());
  EXPECT_FALSE(r.next());
}

}  // namespace
}  // namespace tovrik
