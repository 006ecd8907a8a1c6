// The built-in type K table against the checked reference values, the search and the
// conversion rules, and the messages for a damaged table text.
#include "plant/rdoReader.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/logs.h"
#include "support/error_log_capture.h"

namespace tovrik {
namespace {

// Checks the thermocouple table in three steps: the loader that parses its text, the search over
// the ascending microvolt entries, and the conversion of a voltage into tenths of a degree. An
// entry's index is its temperature in whole degrees. Most tests parse the built-in text into a
// plain vector and pass it on; damaged texts go through the same loader while the error log is
// captured, so that both the kept entries and the message can be checked.
std::vector<int> builtInTable() {
  std::vector<int> t;
  loadRdoCsv(kRdoTableText, t);
  return t;
}

TEST(RdoTable, BuiltInTextEqualsTheReferenceTable) {
  std::ifstream in(TOVRIK_SOURCE_DIR "/tests/data/type-k-thermocouple-uV.csv");
  ASSERT_TRUE(in) << "reference table missing";
  std::vector<int> reference;
  std::string line;
  int t = 0, uv = 0;
  char comma = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    ASSERT_TRUE(fields >> t >> comma >> uv) << line;
    // The vector stores no temperatures, so the file has to run 0, 1, 2 and on without a gap; a
    // skipped line would shift the entries after it.
    ASSERT_EQ(t, static_cast<int>(reference.size())) << line;
    reference.push_back(uv);
  }
  // 0 to 1372 degrees, both included, are 1373 entries.
  ASSERT_EQ(reference.size(), 1373u);
  EXPECT_EQ(builtInTable(), reference);

  const std::vector<std::pair<int, int>> rows = {{0, 0},        {1, 39},      {10, 397},
                                                 {25, 1000},    {100, 4096},  {101, 4138},
                                                 {1000, 41276}, {1372, 54886}};
  for (auto [deg, microvolts] : rows) EXPECT_EQ(reference[deg], microvolts) << deg;
}

TEST(RdoTable, TheProcessTableIsTheBuiltInTextParsedOnce) {
  EXPECT_EQ(RdoTable(), builtInTable());
  // Equal addresses show that repeated calls return the same object and not a table parsed anew.
  EXPECT_EQ(&RdoTable(), &RdoTable());
}

TEST(BinarySearch, EveryEntryIsFoundWithinElevenSteps) {
  const std::vector<int> table = builtInTable();
  for (int i = 0; i < static_cast<int>(table.size()); ++i) {
    BinarySearchResult r = BinarySearch(table, table[i]);
    ASSERT_TRUE(r.found) << i;
    ASSERT_EQ(r.index, i);
    ASSERT_EQ(r.value, table[i]);
    // 1373 lies between 2^10 = 1024 and 2^11 = 2048, so halving the list takes at most 11 steps.
    ASSERT_LE(r.steps, 11) << i;
  }
}

TEST(BinarySearch, MissesEndAtTheEntryBelowExceptOutsideTheList) {
  const std::vector<int> d = {10, 20, 30, 40, 50};
  struct Case {
    int target, index, value;
  };
  // 35 lies between 30 and 40 and ends at index 2. Targets outside the list stop at its first or
  // last entry, so the index stays in range even for INT_MIN and INT_MAX.
  for (Case c : std::vector<Case>{{5, 0, 10},
                                  {15, 0, 10},
                                  {35, 2, 30},
                                  {49, 3, 40},
                                  {55, 4, 50},
                                  {INT_MIN, 0, 10},
                                  {INT_MAX, 4, 50}}) {
    BinarySearchResult r = BinarySearch(d, c.target);
    EXPECT_FALSE(r.found) << c.target;
    EXPECT_EQ(r.index, c.index) << c.target;
    EXPECT_EQ(r.value, c.value) << c.target;
  }
  // A two-entry list is already a final pair: the algorithm reports its lower entry
  // without comparing.
  BinarySearchResult r = BinarySearch({10, 20}, 20);
  EXPECT_FALSE(r.found);
  EXPECT_EQ(r.index, 0);
  EXPECT_EQ(BinarySearch({}, 5).found, false);
}

TEST(CalcRdoWd, ExamplesAndBoundaries) {
  const std::vector<int> table = builtInTable();
  // The result is ten times the index of the entry below plus the share of the gap to the next
  // entry. 4117 lies between 4096 and 4138: 1000 + 21 * 10 / 42 = 1005. 4137 gives 41 * 10 / 42 =
  // 9.76, cut to 9, hence 1009. Above the last entry the result stays at 13720.
  const std::vector<std::pair<int, int>> cases = {
      {4096, 1000},   {4117, 1005},   {4137, 1009},  // interpolation truncates
      {1000, 250},    {39, 10},       {0, 0},
      {20, 0},        {38, 0},        {-5, 0},  // below the second entry
      {INT_MIN, 0},   {40, 10},       {54886, 13720},
      {54885, 13719}, {60000, 13720}, {INT_MAX, 13720},
  };
  for (auto [uv, tenths] : cases) EXPECT_EQ(CalcRdoWd(table, uv), tenths) << uv;
}

TEST(CalcRdoWd, DamagedOrEmptyTablesDoNotFault) {
  // With fewer than two entries there is no pair to interpolate between, and the answer is 0.
  EXPECT_EQ(CalcRdoWd(std::vector<int>{}, 1000), 0);
  EXPECT_EQ(CalcRdoWd(std::vector<int>{0}, 1000), 0);
  EXPECT_EQ(CalcRdoWd(std::vector<int>{0, 50, 10, 60}, 30), 0);  // out of order
}

// The capture is a member, so it is in place before a test body runs and is built anew for each
// test of the fixture.
class RdoLoadErrors : public ::testing::Test {
 protected:
  std::string errorLog() { return errLog_.text(); }
  test::ErrorLogCapture errLog_;
};

TEST_F(RdoLoadErrors, ABadLineStopsLoadingAndKeepsTheEntriesBefore) {
  struct Case {
    std::string text;
    std::vector<int> kept;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"0,0\n1,39\n3,119\n4,158\n", {0, 39}, "热电偶数据异常:第2行温度为3，"},
      {"0,0\nx,39\n", {0}, "热电偶数据异常:第1行温度为0，"},
      {"0,0\n\n2,79\n", {0}, "热电偶数据异常:第1行温度为0，"},
      {"0,0\n1,abc\n", {0}, "热电偶数据异常:第1行:"},
      // The error log escapes the quotes around the text.
      {"0,0\n1,+-39\n", {0}, R"(热电偶数据异常:第1行:\"+-39\"不是整数)"},
      {"0,0\n1,2147483648\n", {0}, R"(热电偶数据异常:第1行:\"2147483648\"超出整数范围)"},
      {"0,0\n1\n", {0}, "热电偶数据异常:第1行:"},
      {" 0 , 0 \r\n1,39", {0, 39}, ""},  // blanks trimmed, last line without line feed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // All cases share one capture, so a message left from the case before could satisfy this one
    // or spoil the check for an empty log.
    errLog_.clear();

    std::vector<int> out;
    loadRdoCsv(c.text, out);
    EXPECT_EQ(out, c.kept);
    std::string log = errorLog();
    if (c.message.empty())
      EXPECT_EQ(log, "");
    else
      EXPECT_NE(log.find(c.message), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace tovrik
