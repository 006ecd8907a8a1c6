// The controller run with -start-hdr on a workbook: the sections on standard output, the
// skipped rows on standard error, the exit status, and no configuration read.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"
#include "support/suite_labels.h"
#include "support/tempdir.h"
#include "support/workbook.h"

namespace tovrik::test {
namespace {

// Runs the real controller binary on small workbooks and compares its whole output with exact
// text. The fixture gives each test its own temporary directory, holding unparsable ini files, and
// run() starts the process there. Each test writes its workbook first, then checks status and
// streams.
TOVRIK_SUITE_LABELS(StartHdr, threads);

class StartHdr : public ::testing::Test {
 protected:
  void SetUp() override {
    // Configuration that would stop a normal start: the mode must not read it.
    dir.write("tovrik.ini", "[common\n");
    dir.write("formular.ini", "no delimiter\n");
  }
  ProcessResult run(const std::string& workbook) {
    ProcessOptions o;
    // The working directory makes relative names work: the workbook argument resolves here, and so
    // would the ini files and any logs or data directory, which the first test checks for.
    o.cwd = dir.path();
    o.argv0 = "tovrik";
    return runProcess(TOVRIK_BINARY, {"-start-hdr=" + workbook}, o);
  }
  TempDir dir;
};

TEST_F(StartHdr, PrintsTheSectionsOfTheWorkbookAndEndsWithStatusZero) {
  // Fills columns B, C, F and G; the empty cells keep the others in their places.
  auto row = [](double gldz, const char* gnm, double bytes, const char* name) {
    return std::vector<WorkbookCell>{{}, gldz, std::string(gnm), {}, {}, bytes, std::string(name)};
  };
  // The wanted sheet comes second, so it must be found by name. Board 2 precedes board 1 to show
  // that sections come out sorted, "41,45" must give both res41 and res45, and the last row, the
  // sheet's fourth, stops at column C and is skipped.
  writeWorkbook(dir.file("plant.xlsx"), {{"封面", {{std::string("锅炉房")}}},
                                         {"固定读回复",
                                          {{{},
                                            std::string("地址"),
                                            std::string("功能码"),
                                            {},
                                            {},
                                            std::string("字节数"),
                                            std::string("名称")},
                                           row(2, "40", 2, "温l2_t1"),
                                           row(1, "41,45", 2, "压l1_yl"),
                                           {{}, 1.0, std::string("42")}}}});
  ProcessResult r = run("plant.xlsx");
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out,
            "redis args= 127.0.0.1:6379 1\n"
            "[kzb:1]\n"
            "res41 = l1_yl:2\n"
            "res45 = l1_yl:2\n"
            "\n"
            "[kzb:2]\n"
            "res40 = l2_t1:2\n"
            "res44 =\n");
  EXPECT_EQ(r.err, "第4行缺少F、G列，已跳过\n");
  // Nothing of the normal start-up happened.
  EXPECT_FALSE(std::filesystem::exists(dir.file("logs")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("data")));
}

TEST_F(StartHdr, AWorkbookWithoutTheSheetOrNoWorkbookEndsWithStatusOne) {
  writeWorkbook(dir.file("other.xlsx"), {{"Sheet1", {{std::string("地址")}}}});
  ProcessResult r = run("other.xlsx");
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(
      r.out,
      "redis args= 127.0.0.1:6379 1\n读取xlsx文件失败: 缺少工作表【固定读回复】 other.xlsx\n");

  // This file was never written, so the open itself fails, unlike the missing sheet above.
  r = run("absent.xlsx");
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(
      r.out,
      "redis args= 127.0.0.1:6379 1\n读取xlsx文件失败: <nil> open absent.xlsx: No such file\n");
}

}  // namespace
}  // namespace tovrik::test
