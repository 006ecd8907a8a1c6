// The workbook reader against workbooks written by libxlsxwriter, a hand-made workbook with
// the forms other writers use, and damaged files: missing parts, broken XML, a part that
// inflates past the bound.
#include "platform/xlsx.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/tempdir.h"
#include "support/workbook.h"

namespace tovrik {
namespace {

using test::WorkbookCell;
using test::WorkbookSheet;

// Puts a sheet into a form that can be compared in one step: the row number, then "|column=text"
// for each cell present. Gaps stay visible, as in {4, "|3=温度|4=#DIV/0!"}, where columns 1 and 2
// have no cell.
std::vector<std::pair<int, std::string>> rowsOf(const XlsxSheet& sheet) {
  std::vector<std::pair<int, std::string>> out;
  for (const auto& row : sheet.rows) {
    std::string cells;
    for (const auto& c : row.cells) cells += "|" + std::to_string(c.column) + "=" + c.text;
    out.emplace_back(row.number, cells);
  }
  return out;
}

// A failed open is only recorded here and the null book is returned, so callers assert on the
// pointer before using it. The move is needed because a structured binding is not moved implicitly
// on return and a unique_ptr can't be copied.
std::unique_ptr<XlsxWorkbook> openOk(const std::string& path) {
  auto [book, err] = XlsxWorkbook::open(path);
  EXPECT_FALSE(err) << err.text();
  return std::move(book);
}

TEST(XlsxColumn, LettersToNumbers) {
  // Letters count in base 26 with A as 1: AZ is 26 + 26 = 52, and XFD is 24*676 + 6*26 + 4 =
  // 16384, the last column of a sheet. Whatever lies past it, or is not made of capitals alone,
  // gives 0, which can't be mistaken for a column.
  const std::pair<const char*, int> cases[] = {{"A", 1},    {"G", 7},       {"Z", 26},  {"AA", 27},
                                               {"AZ", 52},  {"XFD", 16384}, {"XFE", 0}, {"ZZZ", 0},
                                               {"ABCD", 0}, {"a", 0},       {"", 0},    {"A1", 0}};
  for (const auto& [letters, n] : cases) EXPECT_EQ(xlsxColumnNumber(letters), n) << letters;
}

// The parameter says whether the workbook is written with inline strings (true) or shared strings
// (false).
class XlsxWritten : public ::testing::TestWithParam<bool> {};

// The same sheets with texts as shared strings and as inline strings.
TEST_P(XlsxWritten, SheetByNameRowsInOrderAndCellsAsText) {
  const bool inlineStrings = GetParam();
  test::TempDir dir;
  const std::string path = dir.file("plant.xlsx");
  // Only index 27 is filled, which is column 28 or AB; the 27 empty cells before it must not turn
  // up in the row.
  std::vector<WorkbookCell> wide(28);
  wide[27] = std::string("AB列");
  test::writeWorkbook(path,
                      {{"说明", {{std::string("not this one")}}},
                       {"固定读回复",
                        {{std::string("序号"), std::string("地址"), {}, std::string(" 空格 ")},
                         {1.0, 40.0, 2.5, -3.0, 1e15, 0.1},
                         {},  // a row never written: the next row's number skips it
                         {},
                         {true, false, std::monostate{}, std::string("40,44")},
                         wide}},
                       {"Sheet3", {}}},
                      inlineStrings);

  auto book = openOk(path);
  ASSERT_TRUE(book);
  // The names come in the order of the workbook, and a sheet without rows is listed too.
  EXPECT_EQ(book->sheetNames(), (std::vector<std::string>{"说明", "固定读回复", "Sheet3"}));
  auto [sheet, err] = book->sheet("固定读回复");
  ASSERT_FALSE(err) << err.text();
  // Row numbers are those of the sheet, so the two unwritten rows make 2 jump to 5. Spaces around
  // a text are kept, 1e15 is written out in full instead of with an exponent, and a cell without a
  // value is left out, not given as empty text.
  EXPECT_EQ(rowsOf(sheet), (std::vector<std::pair<int, std::string>>{
                               {1, "|1=序号|2=地址|4= 空格 "},
                               {2, "|1=1|2=40|3=2.5|4=-3|5=1000000000000000|6=0.1"},
                               {5, "|1=TRUE|2=FALSE|4=40,44"},
                               {6, "|28=AB列"}}));
  // The index into rows counts the rows present, not their numbers: rows[1] is row 2, but rows[2]
  // is row 5 and rows[3] is row 6.
  const XlsxRow& numbers = sheet.rows[1];
  EXPECT_EQ(numbers.cell("B"), "40");      // an integer reads without a fraction
  EXPECT_EQ(numbers.cell("G"), "");        // past the end of the row
  EXPECT_EQ(sheet.rows[2].cell("C"), "");  // a hole inside the row
  EXPECT_EQ(sheet.rows[3].cell("AB"), "AB列");
  // Lower-case letters name no column, and asking for such a cell gives empty text just like a
  // hole does.
  EXPECT_EQ(sheet.rows[3].cell("bad"), "");

  // A sheet without rows is a success with an empty list, not an error.
  auto [empty, emptyErr] = book->sheet("Sheet3");
  EXPECT_FALSE(emptyErr) << emptyErr.text();
  EXPECT_TRUE(empty.rows.empty());

  // The inline variant has no shared-strings part at all.
  bool shared = false;
  for (const auto& [name, content] : test::readZip(path)) shared |= name == "xl/sharedStrings.xml";
  // Checked in both runs, so that each is known to have gone through the kind of string it is
  // meant to test.
  EXPECT_EQ(shared, !inlineStrings);
}

INSTANTIATE_TEST_SUITE_P(SharedAndInline, XlsxWritten, ::testing::Bool());

// What other writers do: prefixed element names, an absolute relationship target, a workbook
// part found through the package relationships, rich text with phonetic guides, rows and
// cells without references, formula results and error values.
TEST(XlsxHandMade, FormsOfOtherWriters) {
  test::TempDir dir;
  const std::string path = dir.file("other.xlsx");
  // The parts are reached step by step: _rels/.rels names book/main.xml, whose sheet has the id
  // rId7, which leads to the absolute target /book/sheets/s.xml. The target of rId8,
  // ./strings/../ss.xml, is relative to book/ and comes down to book/ss.xml. The shared strings
  // are, from index 0, "plain", "温度 " joined from two runs, and "a<b" from a CDATA section.
  test::writeZip(
      path,
      {{"[Content_Types].xml", "<Types/>"},
       {"_rels/.rels",
        R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
        R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="book/main.xml"/></Relationships>)"},
       {"book/main.xml",
        R"(<x:workbook xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
        R"(<x:sheets><x:sheet name="固定读回复" sheetId="1" r:id="rId7"/></x:sheets></x:workbook>)"},
       {"book/_rels/main.xml.rels",
        R"(<Relationships><Relationship Id="rId7" Type="x/worksheet" Target="/book/sheets/s.xml"/>)"
        R"(<Relationship Id="rId8" Type="x/sharedStrings" Target="./strings/../ss.xml"/></Relationships>)"},
       {"book/ss.xml",
        R"(<x:sst xmlns:x="m"><x:si><x:t>plain</x:t></x:si><x:si><x:r><x:t>温</x:t></x:r>)"
        R"(<x:r><x:rPr/><x:t xml:space="preserve">度 </x:t></x:r><x:rPh><x:t>ウンド</x:t></x:rPh></x:si>)"
        R"(<x:si><x:t><![CDATA[a<b]]></x:t></x:si></x:sst>)"},
       {"book/sheets/s.xml",
        R"(<x:worksheet xmlns:x="m"><x:sheetData>)"
        R"(<x:row><x:c t="s"><x:v>1</x:v></x:c><x:c t="inlineStr"><x:is><x:t>in</x:t></x:is></x:c></x:row>)"
        R"(<x:row r="4"><x:c r="C4" t="str"><x:f>A1</x:f><x:v>温度</x:v></x:c><x:c t="e"><x:v>#DIV/0!</x:v></x:c>)"
        R"(<x:c r="F4" t="s"><x:v>2</x:v></x:c><x:c r="G4" t="s"><x:v>0</x:v></x:c></x:row>)"
        R"(<x:row><x:c r="B5" s="3"/><x:c r="C5" t="inlineStr"/></x:row>)"
        R"(</x:sheetData></x:worksheet>)"}});

  auto book = openOk(path);
  ASSERT_TRUE(book);
  auto [sheet, err] = book->sheet("固定读回复");
  ASSERT_FALSE(err) << err.text();
  // The first row and its cells carry no reference, so they count from row 1 and column 1. In row
  // 4 the error cell follows C4 and therefore becomes column 4. The phonetic guide ウンド is not part
  // of the text. The last row holds only cells without a value and is missing from the result.
  EXPECT_EQ(rowsOf(sheet), (std::vector<std::pair<int, std::string>>{
                               {1, "|1=温度 |2=in"}, {4, "|3=温度|4=#DIV/0!|6=a<b|7=plain"}}));
}

// Damaged and foreign files end in an error that says what is wrong, never in a crash.
TEST(XlsxDamaged, OpeningFailsWithAClearMessage) {
  test::TempDir dir;
  const std::string good = dir.file("good.xlsx");
  test::writeWorkbook(good, {{"固定读回复", {{std::string("x")}}}});
  // The cases below start from the parts of a sound workbook and damage one of them, so an error
  // can only come from that part.
  const auto parts = test::readZip(good);
  // Works on a copy, so the cases don't affect one another. A part the workbook lacks is added, so
  // the returned list holds the given content either way.
  auto withPart = [&](const std::string& name, const std::string& content) {
    auto copy = parts;
    bool found = false;
    for (auto& [n, c] : copy) {
      if (n == name) c = content, found = true;
    }
    if (!found) copy.emplace_back(name, content);
    return copy;
  };
  auto without = [&](const std::string& name) {
    auto copy = parts;
    copy.erase(std::remove_if(copy.begin(), copy.end(), [&](auto& p) { return p.first == name; }),
               copy.end());
    return copy;
  };

  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;  // empty: a text file
    const char* message;
  };
  // The messages are fragments, since the byte position of an XML error is left open. The broken
  // parts differ in kind: elements left open at the end, a tag cut off in the middle, and an end
  // tag that doesn't match its start tag.
  const Case cases[] = {
      {"not a zip", {}, "Not a zip archive"},
      {"a zip of something else",
       {{"readme.txt", "hello"}},
       "not a workbook: no part xl/workbook.xml"},
      {"broken workbook part", withPart("xl/workbook.xml", "<workbook><sheets>"),
       "xl/workbook.xml: malformed XML at byte"},
      {"broken relationships", withPart("xl/_rels/workbook.xml.rels", "<Relationships"),
       "xl/_rels/workbook.xml.rels: malformed XML"},
      {"broken shared strings", withPart("xl/sharedStrings.xml", "<sst><si><t>a</si></sst>"),
       "xl/sharedStrings.xml: malformed XML"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file("case.xlsx");
    if (c.entries.empty()) {
      // The text begins with the letters PK as a zip archive does, so a look at the first two
      // bytes alone would not turn it down.
      dir.write("case.xlsx", "PK but not really a zip");
    } else {
      test::writeZip(path, c.entries);
    }
    auto [book, err] = XlsxWorkbook::open(path);
    EXPECT_FALSE(book) << c.what;
    // The error has to name the file as well as the fault, because the caller gets nothing else to
    // go by.
    EXPECT_NE(err.text().find(path), std::string::npos) << c.what << ": " << err.text();
    EXPECT_NE(err.text().find(c.message), std::string::npos) << c.what << ": " << err.text();
  }

  auto [missing, missingErr] = XlsxWorkbook::open(dir.file("absent.xlsx"));
  EXPECT_FALSE(missing);
  EXPECT_EQ(missingErr.text(), "open " + dir.file("absent.xlsx") + ": No such file");

  // A workbook without a shared-strings part still opens.
  test::writeZip(dir.file("noshared.xlsx"), without("xl/sharedStrings.xml"));
  auto [noShared, noSharedErr] = XlsxWorkbook::open(dir.file("noshared.xlsx"));
  EXPECT_TRUE(noShared) << noSharedErr.text();
}

// In contrast to the test above, these files open without error: damage inside a sheet part is
// reported only when that sheet is asked for, so one bad sheet doesn't keep a workbook from
// opening.
TEST(XlsxDamaged, ReadingASheetFailsWithAClearMessage) {
  test::TempDir dir;
  const std::string good = dir.file("good.xlsx");
  test::writeWorkbook(good, {{"固定读回复", {{std::string("x"), 1.0}}}});
  const auto parts = test::readZip(good);
  // Relies on the writer naming the first sheet's part sheet1.xml. Under another name the copy
  // would stay sound, and the check for an error below would fail.
  auto withSheet = [&](const std::string& content) {
    auto copy = parts;
    for (auto& [n, c] : copy) {
      if (n == "xl/worksheets/sheet1.xml") c = content;
    }
    return copy;
  };
  const std::string head = "<worksheet><sheetData>";
  const std::string tail = "</sheetData></worksheet>";
  // More than the bound, made of one repeated row, so it deflates to almost nothing.
  std::string bomb = head;
  while (bomb.size() <= kXlsxMaxPartBytes) bomb += "<row><c><v>0</v></c></row>";
  // Closing the elements keeps the XML well formed, so the size is the only thing that can be
  // wrong with it.
  bomb += tail;
  // Nesting a recursive reader would not survive.
  std::string deep = head + "<row><c t=\"inlineStr\"><is>";
  // Each <r> is closed again below, so this is valid XML with 200000 levels around one text, and
  // the reader is expected to return that text, not an error.
  for (int i = 0; i < 200000; ++i) deep += "<r>";
  deep += "<t>x</t>";
  for (int i = 0; i < 200000; ++i) deep += "</r>";
  deep += "</is></c></row>" + tail;

  struct Case {
    const char* what;
    std::string sheet;  // the sheet part's content
    const char* message;
  };
  // A cell is named by its reference if it has one ("cell B2") and otherwise by its row ("cell in
  // row 1"), the row number being counted when the row has none. Rows start at 1, so 0 is refused,
  // and XFE is one column past the last.
  const Case cases[] = {
      {"truncated", head + "<row r=\"1\"><c r=\"A1\"", "malformed XML at byte"},
      {"not XML", "\x01\x02garbage", "xl/worksheets/sheet1.xml: "},
      {"a part of another kind", "<sst><si><t>a</t></si></sst>", "no <worksheet> element"},
      {"shared string out of range", head + "<row><c t=\"s\"><v>7</v></c></row>" + tail,
       "cell in row 1: no shared string \"7\""},
      {"shared string not a number", head + "<row><c r=\"B2\" t=\"s\"><v>x</v></c></row>" + tail,
       "cell B2: no shared string \"x\""},
      {"bad row number", head + "<row r=\"0\"/>" + tail, "bad row number \"0\""},
      {"bad cell reference", head + "<row><c r=\"1A\"><v>1</v></c></row>" + tail,
       "row 1: bad cell reference \"1A\""},
      {"column past XFD", head + "<row><c r=\"XFE1\"><v>1</v></c></row>" + tail,
       "bad cell reference \"XFE1\""},
      {"zip bomb", bomb, "larger than"},
  };
  for (const Case& c : cases) {
    test::writeZip(dir.file("case.xlsx"), withSheet(c.sheet));
    // Opening must succeed here, or the error checked below would not come from reading the sheet.
    auto book = openOk(dir.file("case.xlsx"));
    ASSERT_TRUE(book) << c.what;
    auto [sheet, err] = book->sheet("固定读回复");
    EXPECT_TRUE(err) << c.what;
    // Whatever the fault, the message names the part it was found in.
    EXPECT_NE(err.text().find("xl/worksheets/sheet1.xml"), std::string::npos) << err.text();
    EXPECT_NE(err.text().find(c.message), std::string::npos) << c.what << ": " << err.text();
  }

  test::writeZip(dir.file("deep.xlsx"), withSheet(deep));
  auto book = openOk(dir.file("deep.xlsx"));
  ASSERT_TRUE(book);
  auto [sheet, err] = book->sheet("固定读回复");
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(sheet.rows.size(), 1u);
  // The text is found through all the nesting, and the cell, having no reference, lands in column
  // A.
  EXPECT_EQ(sheet.rows[0].cell("A"), "x");

  // A sheet the workbook names but whose part is gone, and a sheet it does not name.
  auto gone = parts;
  std::erase_if(gone, [](auto& p) { return p.first == "xl/worksheets/sheet1.xml"; });
  test::writeZip(dir.file("gone.xlsx"), gone);
  // The workbook still lists the sheet, so opening succeeds and the missing part comes to light
  // only on reading.
  auto goneBook = openOk(dir.file("gone.xlsx"));
  ASSERT_TRUE(goneBook);
  EXPECT_NE(goneBook->sheet("固定读回复").second.text().find("no part xl/worksheets/sheet1.xml"),
            std::string::npos);
  // hasSheet lets a caller ask for a name beforehand; sheet() answers an unknown name with an
  // error that quotes it.
  EXPECT_FALSE(goneBook->hasSheet("其他"));
  EXPECT_NE(goneBook->sheet("其他").second.text().find("no sheet named \"其他\""),
            std::string::npos);
}

// The same reader over bytes in memory, as a fuzzer feeds it.
TEST(XlsxBytes, OpensAWorkbookHeldInMemory) {
  test::TempDir dir;
  test::writeWorkbook(dir.file("m.xlsx"), {{"固定读回复", {{std::string("地址"), 7.0}}}});
  // The second argument stands where the path would in error texts, as "open memory: ..." below
  // shows.
  auto [book, err] = XlsxWorkbook::openBytes(test::readFile(dir.file("m.xlsx")), "memory");
  ASSERT_TRUE(book) << err.text();
  // at() throws if no row was read, which gtest reports as a failure, where [] would be undefined
  // behaviour.
  EXPECT_EQ(book->sheet("固定读回复").first.rows.at(0).cell("B"), "7");
  auto [bad, badErr] = XlsxWorkbook::openBytes("not a zip", "memory");
  EXPECT_FALSE(bad);
  EXPECT_EQ(badErr.text(), "open memory: Not a zip archive");
}

}  // namespace
}  // namespace tovrik
