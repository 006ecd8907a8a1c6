// The reply-header generator on a plant workbook written by libxlsxwriter: the items per
// board and code, the printed sections, the rows it passes over, the failures, and the
// sections read back by the configuration loader as the boards' reply headers.
#include <gtest/gtest.h>

#include <cstdio>

#include "plant/gl.h"
#include "platform/ini.h"
#include "platform/logs.h"
#include "support/debug_log.h"
#include "support/fd_capture.h"
#include "support/tempdir.h"
#include "support/workbook.h"
#include "tools/rdoReader_hdr.h"

namespace tovrik {
namespace {

using test::WorkbookCell;
using test::WorkbookRows;

std::vector<WorkbookCell> datum(WorkbookCell gldz, std::string gnm, double bytes,
                                std::string name) {
  return {std::string("x"), gldz, std::move(gnm), {}, {}, bytes, std::move(name)};
}

// The sheet of a plant with boards 1, 2, 10 and "01"; the prefix of column G is one Chinese
// character or three ASCII characters.
WorkbookRows plantRows() {
  return {
      {std::string("序号"), std::string("地址"), std::string("功能码"), std::string("偏移"),
       std::string("类型"), std::string("字节数"), std::string("名称")},
      datum(1.0, "40", 2, "温l1_t1"),
      datum(1.0, "40,44", 2, "压l1_yl"),
      datum(2.0, "40H", 1, "温l2_t1"),
      datum(1.0, "0x41", 2, "流l1_ll"),
      {},  // an empty row: the sheet's row numbers skip it
      datum(std::string("01"), "42", 2, "温x"),
      datum(1.0, "44", 2, "AI_l1_sw"),
      {std::string("x"), 2.0, std::string("41")},  // short: no F and G
      datum(2.0, "41", 2, "ab"),                   // a name shorter than its prefix
      datum(10.0, "43", 2, "温l10_t"),
      datum(std::string("备注"), "40", 2, "温note"),  // not a board
      datum(2.0, "30", 2, "温l2_other"),              // a code that is no fixed read
  };
}

const char* const kPlantSections =
    "[kzb:01]\n"
    "res42 = x:2\n"
    "res46 =\n"
    "\n"
    "[kzb:1]\n"
    "res40 = l1_t1:2,l1_yl:2\n"
    "res41 = l1_ll:2\n"
    "res44 = l1_yl:2,l1_sw:2\n"
    "res45 =\n"
    "\n"
    "[kzb:2]\n"
    "res40 = l2_t1:1\n"
    "res44 =\n"
    "\n"
    "[kzb:10]\n"
    "res43 = l10_t:2\n"
    "res47 =\n";

XlsxSheet plantSheet(const test::TempDir& dir) {
  const std::string path = dir.file("tovrik.xlsx");
  test::writeWorkbook(path, {{"说明", {{std::string("封面")}}}, {kDatHdrSheet, plantRows()}});
  auto [book, err] = XlsxWorkbook::open(path);
  EXPECT_FALSE(err) << err.text();
  auto [sheet, sheetErr] = book->sheet(kDatHdrSheet);
  EXPECT_FALSE(sheetErr) << sheetErr.text();
  return sheet;
}

TEST(DatHdr, ItemsPerBoardAndCodeInSheetOrder) {
  test::TempDir dir;
  DatHdrScan scan = ScanDatHdr(plantSheet(dir));
  ASSERT_EQ(scan.boards.size(), 4u);
  // Ascending by value, "01" before "1" by its text; both are boards of their own.
  EXPECT_EQ(scan.boards[0].gldz, "01");
  EXPECT_EQ(scan.boards[1].gldz, "1");
  EXPECT_EQ(scan.boards[2].gldz, "2");
  EXPECT_EQ(scan.boards[3].gldz, "10");
  const auto& l1 = scan.boards[1].items;
  EXPECT_EQ(l1[0], (std::vector<std::string>{"l1_t1:2", "l1_yl:2"}));
  EXPECT_EQ(l1[1], (std::vector<std::string>{"l1_ll:2"}));
  EXPECT_EQ(l1[4], (std::vector<std::string>{"l1_yl:2", "l1_sw:2"}));
  EXPECT_TRUE(scan.boards[2].items[1].empty());
  EXPECT_EQ(scan.skipped, (std::vector<std::string>{"第9行缺少F、G列，已跳过",
                                                    "第10行G列名称不足3字节，已跳过:ab"}));
  EXPECT_EQ(DatHdrSections(scan.boards), kPlantSections);
}

TEST(DatHdr, SectionsReadBackAsTheBoardsReplyHeaders) {
  test::TempDir dir;
  IniFile ini;
  auto err = ini.loadText(DatHdrSections(ScanDatHdr(plantSheet(dir)).boards), "pasted.ini");
  ASSERT_FALSE(err) << err->message;
  const std::pair<int, std::vector<std::string>> boards[] = {
      {1, {"l1_t1:2,l1_yl:2", "l1_ll:2", "", "", "l1_yl:2,l1_sw:2", "", "", ""}},
      {2, {"l2_t1:1", "", "", "", "", "", "", ""}},
      {10, {"", "", "", "l10_t:2", "", "", "", ""}},
  };
  test::ScopedDebugLog quiet;  // the loader traces every header there
  for (const auto& [addr, headers] : boards) {
    GuoLu gl(addr);
    gl.config().SetCode("l" + std::to_string(addr));
    test::captureOutput(1, [&] { gl.InitLoadMetaConfig(ini); });
    // Codes 44…47 the workbook leaves empty stay empty, not copies of 40…43.
    EXPECT_EQ(gl.config().fc40ResHdr(), headers) << addr;
  }
}

TEST(DatHdr, PrintsSectionsAndSkippedRowsOrSaysWhatFailed) {
  test::TempDir dir;
  plantSheet(dir);
  int status = -1;
  std::string err;
  std::string out = test::captureOutput(1, [&] {
    err = test::captureOutput(2, [&] { status = ParseDatHdr(dir.file("tovrik.xlsx")); });
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, kPlantSections);
  EXPECT_EQ(err, "第9行缺少F、G列，已跳过\n第10行G列名称不足3字节，已跳过:ab\n");

  test::writeWorkbook(dir.file("other.xlsx"), {{"Sheet1", {{std::string("地址")}}}});
  dir.write("text.xlsx", "not a workbook");
  const std::pair<std::string, std::string> failures[] = {
      {dir.file("absent.xlsx"),
       "读取xlsx文件失败: <nil> open " + dir.file("absent.xlsx") + ": No such file\n"},
      {dir.file("text.xlsx"),
       "读取xlsx文件失败: <nil> open " + dir.file("text.xlsx") + ": Not a zip archive\n"},
      {dir.file("other.xlsx"),
       "读取xlsx文件失败: 缺少工作表【固定读回复】 " + dir.file("other.xlsx") + "\n"},
  };
  for (const auto& [path, message] : failures) {
    out = test::captureOutput(1, [&] { status = ParseDatHdr(path); });
    EXPECT_EQ(status, 1) << path;
    EXPECT_EQ(out, message);
  }
}

}  // namespace
}  // namespace tovrik
