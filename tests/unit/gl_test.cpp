// Boilers and inverters loaded from configuration text: reply headers with the copy-down
// rule, inverter entries, the start-up console line, lookups, Init's publications and
// hooks, and decoding a reply through the boiler's parsed headers.
#include "plant/gl.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "app/config.h"
#include "plant/rdoReader.h"
#include "plant/rtd.h"
#include "platform/logs.h"
#include "platform/task_table.h"
#include "support/checks.h"
#include "support/debug_log.h"
#include "support/error_log_capture.h"
#include "support/suite_labels.h"
#include "support/tempdir.h"

namespace tovrik {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

TOVRIK_SUITE_LABELS(GlConfig, threads);

// Boilers in these tests are locals of the test body, so they are gone before the formulas object
// that deps() points them to. A boiler built without deps() does not share that object.
class GlConfig : public ::testing::Test {
 protected:
  // The plant's formulas, shared by the boilers built with deps().
  GlDeps deps() { return GlDeps{.formulas = &formulas}; }

  // GoogleTest builds a new fixture per test, so the formulas start out unread in each one. Within
  // a test they stay loaded, which the second-load check relies on.
  CorrectionFormulas formulas;

  // Loads `text` and runs InitLoadMetaConfig on a boiler at `addr`; returns the console.
  std::string load(GuoLu& gl, const std::string& text) {
    // The parsed text lives only as long as this call, while tests go on using the boiler
    // afterwards. What InitLoadMetaConfig takes from it must therefore not refer back to it.
    IniFile ini;
    auto err = ini.loadText(text, "test.ini");
    EXPECT_FALSE(err) << (err ? err->message : "");
    // InitLoadMetaConfig prints the code in its console line, so a boiler without one gets "l"
    // plus its address first: address 1 becomes "l1". A code set earlier by the test is left
    // alone.
    if (gl.code().empty()) gl.config().SetCode(sprintf("l%d", gl.addr()));
    // GoogleTest allows one stdout capture at a time, so load() must not be called between a
    // test's own CaptureStdout and GetCapturedStdout.
    CaptureStdout();
    gl.InitLoadMetaConfig(ini);
    return GetCapturedStdout();
  }
};

// The gaps are deliberate: res42, res43, res45 and res47 are absent, res44 is present without a
// value, the double comma leaves slot 1 empty, and one formula has quoted blanks while another has
// no text.
const char* kTwoInverters = R"(
[kzb:1]
res40 = 2-,l1_glgs_wd:2,l1_t1:2
res41 = 2-,a:2
res44 =
res46 = 2-,b:2
rdoDats = l1_t1,l1_t2
bpqFc = xhb1:40-30-5001-5002,,xhb2:41-31--
[formular]
l1_glgs_wd = +5
l1_t1 = " +0 "
unused =
)";

TEST_F(GlConfig, LoadsHeadersWithCopyDownInvertersAndFormulas) {
  GuoLu gl(1, deps());
  std::string console = load(gl, kTwoInverters);
  // Eight slots print one comma apiece, separated by blanks, and a filled slot adds its number and
  // device code after the comma. The numbers 0 and 2 show that the empty entry used up slot 1.
  EXPECT_EQ(console, "Gl.init ok\t l1:,0-xhb1 , ,2-xhb2 , , , , ,\n");

  // An absent res44 to res47 takes the header four places below it. Presence decides, not content:
  // the empty res44 stays empty instead of taking over the text of res40.
  EXPECT_EQ(gl.config().fc40ResHdr(), (std::vector<std::string>{
                                          "2-,l1_glgs_wd:2,l1_t1:2", "2-,a:2", "", "",
                                          "",        // res44 present but empty
                                          "2-,a:2",  // res45 absent: copy of res41
                                          "2-,b:2",
                                          "",  // res47 absent: copy of res43
                                      }));
  EXPECT_EQ(gl.config().rdoDats(), "l1_t1,l1_t2");
  ASSERT_TRUE(formulas.Loaded());
  // The blanks inside the quotes are trimmed from " +0 ", and the key without a formula gets no
  // entry in the map.
  EXPECT_EQ(formulas.Get(), (FormularMap{{"l1_glgs_wd", "+5"}, {"l1_t1", "+0"}}));

  ASSERT_EQ(gl.bpqList().size(), 8u);
  Bpq* a = gl.bpqList()[0].get();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->id, 0);
  EXPECT_EQ(a->sbdm, "xhb1");
  // The fields are hexadecimal text, so "40" means 0x40 and not decimal 40.
  EXPECT_EQ(a->fc40, 0x40);
  EXPECT_EQ(a->fc30, 0x30);
  EXPECT_TRUE(a->fc56);
  // The four digits 5001 are kept as two bytes, high byte first. Giving these addresses is also
  // what turns fc56 on; the second inverter leaves both out and has it off.
  EXPECT_EQ(a->fc56Sxpl, (std::vector<uint8_t>{0x50, 0x01}));
  EXPECT_EQ(a->fc56Xxpl, (std::vector<uint8_t>{0x50, 0x02}));
  EXPECT_EQ(gl.bpqList()[1], nullptr);
  Bpq* b = gl.bpqList()[2].get();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->id, 2);
  // For slot 2 this equals 0x80 >> 2, so the bit is counted from the top of the byte; counting
  // from the bottom would give 0x04.
  EXPECT_EQ(b->statusBit(), 0x20);
  EXPECT_EQ(b->fc40, 0x41);
  EXPECT_EQ(b->fc30, 0x31);
  EXPECT_FALSE(b->fc56);
  EXPECT_TRUE(b->fc56Sxpl.empty());
  for (int i = 3; i < 8; ++i) EXPECT_EQ(gl.bpqList()[i], nullptr) << i;

  // A second load changes nothing, and the formula section is read once per process.
  IniFile other;
  // This text differs in a header, an inverter and a formula, so a reload of any of the three
  // would show up below.
  ASSERT_FALSE(other.loadText("[kzb:1]\nres40=9\nbpqFc=z:---\n[formular]\nx=+1\n"));
  CaptureStdout();
  gl.InitLoadMetaConfig(other);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(gl.config().fc40ResHdr()[0], "2-,l1_glgs_wd:2,l1_t1:2");
  // An entry such as z:--- is valid even with all its fields empty, so z can be missing only
  // because the second load was skipped.
  EXPECT_EQ(gl.GetBpq("z"), nullptr);
  EXPECT_FALSE(formulas.Get().contains("x"));
}

// The section is picked by the boiler's address: the text has [kzb:1] and this board is 9. That is
// no error; the start-up line is still printed, with eight empty slots.
TEST_F(GlConfig, ABoardWithoutSectionHasNothingConfigured) {
  GuoLu gl(9);
  EXPECT_EQ(load(gl, kTwoInverters), "Gl.init ok\t l9:, , , , , , , ,\n");
  // Eight empty strings are expected, not an empty list, so indexing by header number works on an
  // unconfigured board too.
  EXPECT_EQ(gl.config().fc40ResHdr(), std::vector<std::string>(8));
  EXPECT_EQ(gl.config().rdoDats(), "");
  for (const auto& slot : gl.bpqList()) EXPECT_EQ(slot, nullptr);
}

// Section and key names are matched regardless of case, and the copy-down rule has to hold for
// such keys as well: header 4 takes the text of RES40.
TEST_F(GlConfig, NamesAreFoundInAnyLetterCase) {
  GuoLu gl(2);
  load(gl, "[KZB:2]\nRES40 = 2-,v:2\nBPQFC = p1:42---\nRdoDats = t1\n");
  EXPECT_EQ(gl.config().fc40ResHdr()[0], "2-,v:2");
  EXPECT_EQ(gl.config().fc40ResHdr()[4], "2-,v:2");
  EXPECT_EQ(gl.config().rdoDats(), "t1");
  ASSERT_NE(gl.GetBpq("p1"), nullptr);
  EXPECT_EQ(gl.GetBpq("p1")->fc40, 0x42);
}

// What one filled slot must hold. A code that is missing or does not fit a byte is expected as 0,
// and an address list is empty when its field is missing or too large.
struct SlotWant {
  int slot;
  std::string sbdm;
  uint8_t fc40, fc30;
  bool fc56;
  std::vector<uint8_t> sxpl, xxpl;
};

// Slots not listed are checked to be empty, so a case must name each slot its text fills.
struct BpqFcCase {
  std::string value;
  std::vector<SlotWant> slots;  // every other slot is empty
  std::string console;          // besides the "Gl.init ok" line
};

TEST_F(GlConfig, InverterEntries) {
  // An entry reads code:fc40-fc30-sxpl-xxpl in hexadecimal. One address is enough to set fc56, and
  // 51 becomes the bytes 00 51. A malformed entry such as a:4G-30-- leaves its slot empty without
  // shifting b out of slot 1, and with nine entries the ninth is dropped.
  const std::vector<BpqFcCase> cases = {
      {",a:40-30--", {{1, "a", 0x40, 0x30, false, {}, {}}}, ""},
      {"a:40-30-5001-", {{0, "a", 0x40, 0x30, true, {0x50, 0x01}, {}}}, ""},
      {"a:140-30--", {{0, "a", 0, 0x30, false, {}, {}}}, ""},         // 140 > FF
      {"a:40-30-12345-", {{0, "a", 0x40, 0x30, false, {}, {}}}, ""},  // > FFFF
      {"a:0040-30-00005001-", {{0, "a", 0x40, 0x30, true, {0x50, 0x01}, {}}}, ""},
      {" a:40-30-- , b:41--- ",
       {{0, "a", 0x40, 0x30, false, {}, {}}, {1, "b", 0x41, 0, false, {}, {}}},
       ""},
      // An escaped comma belongs to the entry; the search then finds the device code
      // after it, and the following entry keeps slot 1.
      {"x\\,y:40-30--,c:41-31--",
       {{0, "y", 0x40, 0x30, false, {}, {}}, {1, "c", 0x41, 0x31, false, {}, {}}},
       ""},
      // Searched, not anchored.
      {"junk p_1:43-33-51-", {{0, "p_1", 0x43, 0x33, true, {0x00, 0x51}, {}}}, ""},
      // Entries passed over are named when the configuration is loaded (BpqFcDoubts).
      {"a:4G-30--,b:41---", {{1, "b", 0x41, 0, false, {}, {}}}, ""},
      {"a1:40---,a2:---,a3:---,a4:---,a5:---,a6:---,a7:---,a8:---,a9:47---,,",
       {{0, "a1", 0x40, 0, false, {}, {}},
        {1, "a2", 0, 0, false, {}, {}},
        {2, "a3", 0, 0, false, {}, {}},
        {3, "a4", 0, 0, false, {}, {}},
        {4, "a5", 0, 0, false, {}, {}},
        {5, "a6", 0, 0, false, {}, {}},
        {6, "a7", 0, 0, false, {}, {}},
        {7, "a8", 0, 0, false, {}, {}}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // A new boiler per case is required, because a boiler that has loaded its configuration
    // ignores a second load.
    GuoLu gl(1);
    std::string console = load(gl, "[kzb:1]\nbpqFc = " + c.value + "\n");
    size_t ok = console.find("Gl.init ok");
    ASSERT_NE(ok, std::string::npos) << console;
    // Whatever is printed ahead of the start-up line must equal the case's console text, which is
    // empty for all the present cases, including those with dropped or malformed entries.
    EXPECT_EQ(console.substr(0, ok), c.console);
    std::vector<bool> filled(8, false);
    for (const auto& w : c.slots) {
      filled[w.slot] = true;
      const Bpq* b = gl.bpqList()[w.slot].get();
      // A fatal assertion ends the whole test, not just this case, and keeps the lines below from
      // dereferencing an empty slot.
      ASSERT_NE(b, nullptr) << w.slot;
      EXPECT_EQ(b->id, w.slot);
      EXPECT_EQ(b->sbdm, w.sbdm);
      EXPECT_EQ(b->fc40, w.fc40);
      EXPECT_EQ(b->fc30, w.fc30);
      EXPECT_EQ(b->fc56, w.fc56);
      EXPECT_EQ(b->fc56Sxpl, w.sxpl);
      EXPECT_EQ(b->fc56Xxpl, w.xxpl);
    }
    // The slots the case did not list are checked last, so an inverter placed in the wrong slot
    // fails even when the expected ones are right.
    for (int i = 0; i < 8; ++i) {
      if (!filled[i]) {
        EXPECT_EQ(gl.bpqList()[i], nullptr) << "slot " << i;
      }
    }
  }
}

TEST_F(GlConfig, InverterNamesStandEntryByEntryBesideTheirDefinitions) {
  GuoLu gl(1);
  // Names pair with definitions by position: the empty second name belongs to the empty second
  // entry, which keeps the third name on slot 2. The list ends before slot 3, whose name stays
  // empty.
  load(gl, "[kzb:1]\nbpqFc = a:40-30--,,b:41---,c:42---\nbpqMc = 循环泵 ,,鼓风机\n");
  ASSERT_TRUE(gl.bpqList()[0] && gl.bpqList()[2] && gl.bpqList()[3]);
  EXPECT_EQ(gl.bpqList()[0]->mc, "循环泵");
  EXPECT_EQ(gl.bpqList()[2]->mc, "鼓风机");
  EXPECT_EQ(gl.bpqList()[3]->mc, "");  // no name: the display shows its number
}

TEST(BpqFc, SplitKeepsEmptyEntriesButNotAFinalBareComma) {
  // A comma closes the entry before it, so ",," gives two entries and nothing is added after the
  // last comma. A blank after that comma does count as an entry, trimmed to empty. The backslash
  // is removed only in front of a comma; in a\b it stays.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {}},
      {"a,b,", {"a", "b"}},
      {"a,b, ", {"a", "b", ""}},
      {",,", {"", ""}},
      {"a\\,b,c", {"a,b", "c"}},
      {"a\\b,c", {"a\\b", "c"}},
      {" a , b ", {"a", "b"}},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(SplitBpqFc(value), want) << value;
}

// The text repeats both a code and an fc40 value, so an order of search other than by slot would
// give a different pointer. Device codes are compared with case, unlike the key names of the
// configuration.
TEST_F(GlConfig, LookupsTakeTheFirstMatch) {
  GuoLu gl(1);
  load(gl, "[kzb:1]\nbpqFc = a:42---,b:42---,a:43---\n");
  EXPECT_EQ(gl.GetBpqByFc40(0x42), gl.bpqList()[0].get());
  EXPECT_EQ(gl.GetBpqByFc40(0x43), gl.bpqList()[2].get());
  EXPECT_EQ(gl.GetBpqByFc40(0x44), nullptr);
  EXPECT_EQ(gl.GetBpq("a"), gl.bpqList()[0].get());
  EXPECT_EQ(gl.GetBpq("A"), nullptr);
  EXPECT_EQ(gl.GetBpqByFc40(0), nullptr);  // empty slots are skipped, not matched as 0

  BoilerList boilers;
  // Address 3 occurs twice to show that the earlier boiler wins. No configuration is loaded here,
  // so the codes are set by hand.
  for (uint8_t addr : {3, 7, 3}) {
    boilers.push_back(std::make_unique<GuoLu>(addr));
    boilers.back()->config().SetCode(sprintf("l%d", addr));
  }
  EXPECT_EQ(GetGuoLuByAddr(boilers, 3), boilers[0].get());
  EXPECT_EQ(GetGuoLuByAddr(boilers, 7), boilers[1].get());
  EXPECT_EQ(GetGuoLuByAddr(boilers, 1), nullptr);
  EXPECT_EQ(GetGuoLuByCode(boilers, "l7"), boilers[1].get());
  EXPECT_EQ(GetGuoLuByCode(boilers, "L7"), nullptr);
  EXPECT_EQ(boilers[1]->String(), "l7");
}

// The key is looked for in the whole text, not among its items: t1 counts because t10 contains it,
// "0,t" matches across the comma, and the empty key matches too.
TEST(GuoLu, IsRdoDatsIsASubstringTest) {
  GuoLu gl(1);
  IniFile ini;
  ASSERT_FALSE(ini.loadText("[kzb:1]\nrdoDats = t10,t11\n"));
  // Captured just to keep the start-up line out of the test's output; the text is thrown away.
  CaptureStdout();
  gl.InitLoadMetaConfig(ini);
  GetCapturedStdout();
  for (auto [key, want] : std::vector<std::pair<std::string, bool>>{
           {"t1", true}, {"t10", true}, {"t12", false}, {"", true}, {"0,t", true}})
    EXPECT_EQ(gl.IsRdoDats(key), want) << key;
}

TEST_F(GlConfig, InitRunsItsStepsInOrderAndPublishesTheSettings) {
  IniFile ini;
  // The three inverters differ in what they can be sent: p1 has an sxpl address, p2 has none, and
  // p3 has only the one for xxpl.
  ASSERT_FALSE(ini.loadText("[kzb:4]\nbpqFc = p1:40-30-5001-,,p2:41-31--,p3:42-32--5102\n"));
  // The settings come from the control journal, replayed before they are published.
  test::TempDir dir;
  // A row names the boiler, the inverter, the setting and its value; stop carries no value. The
  // rows use the code l4, which Init has to derive from the address, as none is set here.
  const std::string journal = dir.write("pl.csv",
                                        "t,l4,p1,sdpl,4500\nt,l4,p2,stop\nt,l4,p3,sxpl,5000\n"
                                        "t,l4,p3,xxpl,2000\n");
  // The energy file goes to the data directory.
  Rtd store;
  GuoLu gl(4, GlDeps{.store = &store, .dir4Dat = dir.path(), .filePl = journal});
  // Locals are destroyed in reverse order, so the table has to be declared after the boiler. That
  // is why its pointer is filled in afterwards and not passed to the constructor.
  TaskTable tasks;  // the savers' table, stopped before the boilers go
  gl.deps.tasks = &tasks;
  CaptureStdout();
  GuoLu& same = gl.Init(ini);
  std::string console = GetCapturedStdout();

  EXPECT_EQ(&same, &gl);
  EXPECT_EQ(gl.code(), "l4");
  // The energy total is loaded before the configuration, the saver started last.
  const std::string zscnl = dir.file("l4-zscnl.csv");
  size_t total = console.find("读取总输出能量失败，文件不存在 " + zscnl + "\n");
  size_t config = console.find("Gl.init ok\t l4:");
  size_t saver = console.find("start SaveZscnl:  " + zscnl + "\n");
  EXPECT_NE(total, std::string::npos) << console;
  EXPECT_NE(saver, std::string::npos) << console;
  // The find result for the configuration line needs no check of its own: npos is the largest
  // size_t, so a missing line would fail the next comparison.
  EXPECT_LT(total, config) << console;
  EXPECT_LT(config, saver) << console;
  ASSERT_TRUE(gl.poll().tx50CmdLst());
  // One address is enough for both commands to be listed, as p1 and p3 show. The inverter without
  // fc56 contributes none.
  EXPECT_EQ(*gl.poll().tx50CmdLst(),
            (std::vector<std::string>{"p1:sxpl", "p1:xxpl", "p3:sxpl", "p3:xxpl"}));
  EXPECT_TRUE(gl.poll().tx50CmdErr().empty());

  EXPECT_EQ(store.Get("l4_p1_sdpl"), RtdValue(int32_t{4500}));
  EXPECT_EQ(store.Get("l4_p1_stoped"), RtdValue(false));
  EXPECT_EQ(store.Get("l4_p2_stoped"), RtdValue(true));
  // The journal has no sdpl for p2, yet the key is published with 0, so readers of the store find
  // it from the start.
  EXPECT_EQ(store.Get("l4_p2_sdpl"), RtdValue(int32_t{0}));
  EXPECT_EQ(store.Get("l4_p3_sxpl"), RtdValue(int32_t{5000}));
  EXPECT_EQ(store.Get("l4_p3_xxpl"), RtdValue(int32_t{2000}));
  // Twelve fits three inverters with four keys apiece: sdpl, stoped, sxpl and xxpl.
  EXPECT_EQ(store.size(), 12u);

  // A code set before Init is kept.
  GuoLu named(5, GlDeps{.store = &store, .dir4Dat = dir.path()});
  TaskTable namedTasks;
  named.deps.tasks = &namedTasks;
  named.config().SetCode("boiler5");
  CaptureStdout();
  named.Init(ini);
  console = GetCapturedStdout();
  // The leading line break pins the message to the start of a line. The text has no section for
  // address 5, so the slots are empty; the code boiler5 stands in place of l5 here and in the
  // energy file's name.
  EXPECT_NE(console.find("\nGl.init ok\t boiler5:, , , , , , , ,\n"), std::string::npos) << console;
  EXPECT_NE(console.find("start SaveZscnl:  " + dir.file("boiler5-zscnl.csv")), std::string::npos);
}

class GlDecode : public GlConfig {
 protected:
  // RdoTable() is called before the test body starts, and so outside the stdout captures made
  // there.
  void SetUp() override {
    GlConfig::SetUp();
    (void)RdoTable();
  }
  std::string errorLog() { return errLog_.text(); }
  // Being a member, the capture starts before SetUp and lasts for the whole test.
  test::ErrorLogCapture errLog_;
};

TEST_F(GlDecode, ConfiguredHeadersFormulasAndThermocouplesApply) {
  GuoLu gl(1);
  load(gl, kTwoInverters);
  DatMap out;
  ErrTimesMap errtimes;
  std::vector<uint8_t> res = {0x01, 0x40, 0x2C, 0x01, 0x15, 0x10};
  std::string trace;
  {
    // The debug capture ends with this block, so the text is copied to a string declared outside
    // it and the second decode is not traced here.
    test::ScopedDebugLog debug(test::ScopedDebugLog::kCapture);
    ASSERT_FALSE(gl.DecodeFixRead(0x40, res.data(), res.size(), out, errtimes, 5));
    trace = debug.text();
  }
  // The trace shows the values as the board sent them, before correction.
  EXPECT_NE(trace.find("dat\tl1_glgs_wd 300\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("dat\tl1_t1 4117\n"), std::string::npos) << trace;
  // Data starts at byte 2, low byte first: 2C 01 is 0x012C = 300 and 15 10 is 0x1015 = 4117. The
  // plain key holds the final value, 300 + 5 = 305 for the first, while the key with :0 keeps the
  // value as received.
  EXPECT_EQ(out, (DatMap{{"l1_glgs_wd:0", int32_t{300}},
                         {"l1_glgs_wd", int32_t{305}},
                         {"l1_t1:0", int32_t{4117}},
                         {"l1_t1:1", int32_t{4117}},
                         {"l1_t1", int32_t{1005}}}));
  // 0x45 has no res45 and decodes with the header of res41.
  res = {0x01, 0x45, 0x07, 0x00};
  ASSERT_FALSE(gl.DecodeFixRead(0x45, res.data(), res.size(), out, errtimes, 5));
  // The same map is passed again and ends up with the new value alone, so a decode replaces the
  // earlier contents instead of adding to them.
  EXPECT_EQ(out, (DatMap{{"a", int32_t{7}}}));
}

TEST_F(GlDecode, AnUnsuitableHeaderIsReportedOncePerHeaderAndYieldsNothing) {
  GuoLu gl(1);
  // Each header fails in its own way: the first has an empty item in first place, the second is
  // well formed but asks for bytes 4 and 5 of a reply whose last index is 4.
  load(gl, "[kzb:1]\nres40 = 2-,,v:2\nres41 = 2-,v:2,w:2\n");
  const std::vector<uint8_t> res = {0x01, 0x40, 0xEF, 0xFE, 0x00};
  ErrTimesMap errtimes;
  CaptureStdout();
  for (int i = 0; i < 3; ++i) {
    // The map is filled beforehand to show that a failing decode empties it, so a caller cannot
    // mistake old values for new ones.
    DatMap out{{"stale", int32_t{1}}};
    Error e = gl.DecodeFixRead(0x40, res.data(), res.size(), out, errtimes, 0);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "第1数据项格式错误:");
    EXPECT_TRUE(out.empty());
    // The reply still says 0x40 in its second byte; the header is chosen by the argument, not by
    // the reply.
    e = gl.DecodeFixRead(0x41, res.data(), res.size(), out, errtimes, 0);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.text(), "第2数据项格式错误:w:2");  // runs past the 5-byte reply
    EXPECT_TRUE(out.empty());
    // The empty res42 is reported too (once).
    EXPECT_TRUE(gl.DecodeFixRead(0x42, res.data(), res.size(), out, errtimes, 0));
  }
  std::string console = GetCapturedStdout();
  // Three rounds return the error each time, but it is printed only in the first, hence three
  // lines in the order of the first round.
  EXPECT_EQ(console,
            "l1 res40 第1数据项格式错误:\n"
            "l1 res41 第2数据项格式错误:w:2\n"
            "l1 res42 第0数据项格式错误:\n");
  std::string log = errorLog();
  EXPECT_EQ(test::countOf(log, "第1数据项格式错误"), 1u) << log;
  EXPECT_EQ(test::countOf(log, "第2数据项格式错误:w:2"), 1u) << log;
  // A header that does not suit the reply is not counted in this map.
  EXPECT_TRUE(errtimes.empty());
}

}  // namespace
}  // namespace tovrik
