// The configuration dialect of the INI reader, file merging, load failures and the integer
// forms.
#include "platform/ini.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/tempdir.h"

namespace tovrik {
namespace {

// Feeds small texts and temporary files to IniFile and compares what comes back through its
// lookups, or through the error a load returns. The table-driven suites each pair a case struct
// with one parameterised body: DialectCase for loads that must succeed, BadCase for loads that
// must fail, IntCase for parseIniInt. A load's result tests true on failure, so ASSERT_FALSE
// around a load means it has to succeed. The plain tests cover what outlives a single load, such
// as merging, section order and the state left by a failure, and also references that never
// settle. Tests that load build their own IniFile, so nothing carries over between them.
struct DialectCase {
  const char* what;
  std::string text;
  std::string section;
  std::string key;
  std::optional<std::string> want;  // nullopt: the key must be absent
};

class IniDialect : public ::testing::TestWithParam<DialectCase> {};

TEST_P(IniDialect, ReadsTheValue) {
  const DialectCase& c = GetParam();
  IniFile ini;
  auto err = ini.loadText(c.text, "t.ini");
  ASSERT_FALSE(err) << err->line << ": " << err->message;
  if (c.want) {
    // get returns an empty string both for an absent key and for a key written as "k =", so has is
    // checked in both branches to tell the two apart.
    EXPECT_TRUE(ini.has(c.section, c.key));
    EXPECT_EQ(ini.get(c.section, c.key), *c.want);
  } else {
    EXPECT_FALSE(ini.has(c.section, c.key));
    EXPECT_EQ(ini.get(c.section, c.key), "");
  }
}

// Some rows rest on several rules at once. For "c = %(b)s3" with b = "%(a)s2" and a = "1", the
// text becomes "%(a)s23" and then "123". In [s], "p = %(p)s/sub" cannot use itself, so the leading
// p = "top" gives "top/sub". A continuation drops the blanks that start the next line but keeps
// those before the backslash: "ab\" and "   cd" give "abcd", while "ab \" and " cd" give "ab cd".
// Comment signs count only at the start of a line, so "data/ ; comment" stays whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, IniDialect,
    ::testing::Values(
        DialectCase{"leading blanks and blank lines", "\n   \n\t  a = 1\n\n", "", "a", "1"},
        DialectCase{"hash comment", "# a = 1\nb = 2\n", "", "a", std::nullopt},
        DialectCase{"semicolon comment after blanks", "  ; a = 1\nb = 2\n", "", "a", std::nullopt},
        DialectCase{"keys before any header", "a = 1\n[s]\nb = 2\n", "", "a", "1"},
        DialectCase{"header name up to the last bracket", "[a]b] tail\nk = v\n", "a]b", "k", "v"},
        DialectCase{"header name trimmed", "[ kzb:1 ]\nk = v\n", "kzb:1", "k", "v"},
        DialectCase{"names fold case", "[Common]\nDirData = data2/\n", "common", "dirdata",
                    "data2/"},
        DialectCase{"lookup folds case too", "[common]\ndirdata = x\n", "COMMON", "dirData", "x"},
        DialectCase{"colon delimiter", "url: http://h:1/x\n", "", "url", "http://h:1/x"},
        DialectCase{"equals before colon", "a = b:c\n", "", "a", "b:c"},
        DialectCase{"colon before equals", "a: b=c\n", "", "a", "b=c"},
        DialectCase{"value trimmed, inner blanks kept", "k =   v  v \t\n", "", "k", "v  v"},
        DialectCase{"empty value is present", "k =\n", "", "k", ""},
        DialectCase{"semicolon after value kept", "[common]\ndirData = data/ ; comment\n", "common",
                    "dirdata", "data/ ; comment"},
        DialectCase{"hash after value kept", "k = v # not a comment\n", "", "k",
                    "v # not a comment"},
        DialectCase{"double quotes removed", "k = \"a b\"\n", "", "k", "a b"},
        DialectCase{"single quotes keep inner blanks", "k = ' x '\n", "", "k", " x "},
        DialectCase{"empty quotes", "k = \"\"\n", "", "k", ""},
        DialectCase{"more than one pair stays", "k = \"a\"b\"\n", "", "k", "\"a\"b\""},
        DialectCase{"mismatched quotes stay", "k = \"abc'\n", "", "k", "\"abc'"},
        DialectCase{"continuation joins directly", "k = ab\\\n   cd\nx = 1\n", "", "k", "abcd"},
        DialectCase{"blank before backslash kept", "k = ab \\\n cd\n", "", "k", "ab cd"},
        DialectCase{"continuation over three lines", "k = a\\\nb\\\nc\nd = 4\n", "", "k", "abc"},
        DialectCase{"continuation line taken whole", "k = a\\\n[s]\n", "", "k", "a[s]"},
        DialectCase{"continuation stops at blank line", "k = a\\\n\nb = 2\n", "", "b", "2"},
        DialectCase{"continuation at end of file", "k = a\\", "", "k", "a"},
        DialectCase{"continued value loses its quotes", "k = \"a \\\nb\"\n", "", "k", "a b"},
        DialectCase{"triple quotes over lines", "k = \"\"\"one\n  two ; x\nthree\"\"\"\nn = 1\n",
                    "", "k", "one\n  two ; x\nthree"},
        DialectCase{"line after triple quotes parsed", "k = \"\"\"one\ntwo\"\"\"\nn = 1\n", "", "n",
                    "1"},
        DialectCase{"triple quotes on one line", "k = \"\"\"a\"b\"\"\"\n", "", "k", "a\"b"},
        DialectCase{"backtick over lines", "k = `x\n# y\n`\n", "", "k", "x\n# y\n"},
        DialectCase{"backtick on one line", "k = ` a=b `\n", "", "k", " a=b "},
        DialectCase{"CRLF lines", "[s]\r\nk = v\r\nm = `a\r\nb`\r\n", "s", "m", "a\nb"},
        DialectCase{"byte-order mark", "\xEF\xBB\xBFk = v\n", "", "k", "v"},
        DialectCase{"repeated key keeps last", "k = 1\nk = 2\n", "", "k", "2"},
        DialectCase{"reopened section keeps earlier keys", "[a]\nx = 1\n[b]\ny = 2\n[A]\nz = 3\n",
                    "a", "x", "1"},
        DialectCase{"reopened section gains keys", "[a]\nx = 1\n[b]\ny = 2\n[A]\nz = 3\n", "a", "z",
                    "3"},
        DialectCase{"empty header reopens leading section", "[s]\n[]\nk = v\n", "", "k", "v"},
        DialectCase{"reference to leading section", "base = /opt\n[s]\ndir = %(base)s/x\n", "s",
                    "dir", "/opt/x"},
        DialectCase{"same section wins over leading", "n = top\n[s]\nn = own\nv = <%(n)s>\n", "s",
                    "v", "<own>"},
        DialectCase{"reference name folds case", "[s]\nBase = b\nv = %(BASE)s\n", "s", "v", "b"},
        DialectCase{"references resolve in rounds", "a = 1\nb = %(a)s2\n[s]\nc = %(b)s3\n", "s",
                    "c", "123"},
        DialectCase{"unknown reference stays, others resolve",
                    "a = A\n[s]\nv = %(nope)s and %(a)s\n", "s", "v", "%(nope)s and A"},
        DialectCase{"self reference falls back to leading", "p = top\n[s]\np = %(p)s/sub\n", "s",
                    "p", "top/sub"},
        DialectCase{"other section not consulted", "[o]\nx = 1\n[s]\nv = %(x)s\n", "s", "v",
                    "%(x)s"},
        DialectCase{"not a reference form", "a = 1\nv = %(a)x %()s 100%\n", "", "v",
                    "%(a)x %()s 100%"}),
    [](const ::testing::TestParamInfo<DialectCase>& info) {
      // GoogleTest accepts only letters, digits and underscores in these names and needs them
      // unique within the suite, so "CRLF lines" becomes CRLF_lines, and two texts differing only
      // in punctuation would clash. The cast to unsigned char is needed because isalnum is
      // undefined for negative char values.
      std::string name;
      for (const char* p = info.param.what; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

// A repeated key keeps its first position but takes the last value: b stays ahead of a although "b
// = 3" comes later. [ZETA] reopens zeta instead of adding a section, so c joins the end of its key
// list.
TEST(IniFile, NamesComeLowerCasedInFirstAppearanceOrder) {
  IniFile ini;
  ASSERT_FALSE(ini.loadText("[Zeta]\nB = 1\nA = 2\nb = 3\n[alpha]\nx = 1\n[ZETA]\nC = 4\n"));
  ASSERT_FALSE(ini.loadText("late = 1\n"));  // leading keys from a later source come first
  EXPECT_EQ(ini.sections(), (std::vector<std::string>{"", "zeta", "alpha"}));
  EXPECT_EQ(ini.keys("zeta"), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(ini.get("zeta", "b"), "3");
  EXPECT_TRUE(ini.hasSection("Alpha"));
  EXPECT_FALSE(ini.hasSection("beta"));
  // Asking for the keys of an unknown section gives an empty list, not an error.
  EXPECT_TRUE(ini.keys("beta").empty());
}

// A comment ahead of the first header must not create the unnamed section; otherwise sections()
// would begin with an empty name.
TEST(IniFile, LeadingSectionExistsOnlyWhenItHasKeys) {
  IniFile ini;
  ASSERT_FALSE(ini.loadText("# nothing\n[s]\nk = v\n"));
  EXPECT_FALSE(ini.hasSection(""));
  EXPECT_EQ(ini.sections(), (std::vector<std::string>{"s"}));
}

struct BadCase {
  const char* what;
  std::string text;
  // Counted from 1. For a value that is never closed, this is the line where it opens, not the
  // line where the text runs out.
  int line;
};

class IniParseError : public ::testing::TestWithParam<BadCase> {};

TEST_P(IniParseError, NamesFileAndLine) {
  const BadCase& c = GetParam();
  IniFile ini;
  auto err = ini.loadText(c.text, "bad.ini");
  // Must be an ASSERT, since the lines below dereference err.
  ASSERT_TRUE(err);
  EXPECT_EQ(err->file, "bad.ini");
  EXPECT_EQ(err->line, c.line);
  EXPECT_FALSE(err->message.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IniParseError,
    ::testing::Values(BadCase{"unclosed header", "[common\nk = v\n", 1},
                      BadCase{"no delimiter", "a = 1\n\n  just words\n", 3},
                      BadCase{"no key name", "[s]\n = v\n", 2},
                      BadCase{"unclosed triple quotes", "a = 1\nk = \"\"\"open\nmore\n", 2},
                      BadCase{"unclosed backtick", "k = `open\n", 1},
                      BadCase{"lines counted through continuations", "a = 1\\\n2\nbad\n", 3},
                      BadCase{"lines counted through multi-line values", "a = `1\n2`\n[ok]\n[bad\n",
                              4}),
    [](const ::testing::TestParamInfo<BadCase>& info) {
      std::string name;
      for (const char* p = info.param.what; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

// A load takes effect as a whole or not at all. The new k and n stand before the broken header and
// parse well, yet neither may show up afterwards.
TEST(IniFile, FailedLoadKeepsWhatWasLoadedBefore) {
  IniFile ini;
  ASSERT_FALSE(ini.loadText("[s]\nk = old\n"));
  ASSERT_TRUE(ini.loadText("[s]\nk = new\nn = 1\n[broken\n"));
  EXPECT_EQ(ini.get("s", "k"), "old");
  EXPECT_FALSE(ini.has("s", "n"));
}

TEST(IniFile, FilesMergeInOrderAndMissingOnesAreSkipped) {
  test::TempDir dir;
  // t2 refers to a key that this file lacks. It can be resolved only once the second file has been
  // merged, so expanding values while reading each file would leave "%(scale)s" in place.
  std::string first =
      dir.write("formular.ini", "[formular]\nt1 = x*2\nt2 = %(scale)s\n[kzb:1]\nk = first\n");
  // The section and key names differ from the first file in case only, so they must land on the
  // same entry. The empty [formular] at the end must not wipe the keys already merged there.
  std::string second =
      dir.write("tovrik.ini", "scale = 10\n[KZB:1]\nK = second\nonly = 2\n[formular]\n");
  IniFile ini;
  auto err = ini.loadFiles({dir.file("absent.ini"), first, second});
  ASSERT_FALSE(err) << err->message;
  EXPECT_EQ(ini.get("kzb:1", "k"), "second");  // the later file wins
  EXPECT_EQ(ini.get("kzb:1", "only"), "2");
  EXPECT_EQ(ini.get("formular", "t1"), "x*2");  // only in the first file
  EXPECT_EQ(ini.get("formular", "t2"), "10");   // resolved against the later file's keys
}

// The all-or-nothing rule spans the whole list: a.ini parses without error, but its k is dropped
// when b.ini fails. The line number counts from the start of b.ini, not across both files.
TEST(IniFile, ParseErrorOfASecondFileNamesItAndKeepsNothing) {
  test::TempDir dir;
  std::string good = dir.write("a.ini", "k = 1\n");
  std::string bad = dir.write("b.ini", "k = 2\n\nno delimiter\n");
  IniFile ini;
  auto err = ini.loadFiles({good, bad});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->file, bad);
  EXPECT_EQ(err->line, 3);
  EXPECT_FALSE(ini.has("", "k"));
}

TEST(IniFile, UnreadableFileIsLineZeroWithTheSystemText) {
  test::TempDir dir;
  // A directory exists, so it is not skipped like an absent file, and yet it cannot be read as
  // one, not even by root, whom permission bits would not stop.
  std::filesystem::create_directory(dir.file("conf.ini"));
  IniFile ini;
  auto err = ini.loadFiles({dir.file("conf.ini")});
  ASSERT_TRUE(err);
  EXPECT_EQ(err->file, dir.file("conf.ini"));
  // Zero is no valid line number and so marks an error that concerns the file as a whole.
  EXPECT_EQ(err->line, 0);
  EXPECT_FALSE(err->message.empty());
}

// Unlike loadFiles, which passes over absent paths, loadFile treats one as an error. The same
// object can still load another file afterwards.
TEST(IniFile, LoadFileRefusesAMissingFile) {
  test::TempDir dir;
  IniFile ini;
  auto err = ini.loadFile(dir.file("absent.ini"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->line, 0);
  EXPECT_FALSE(ini.loadFile(dir.write("here.ini", "k = v\n")));
  EXPECT_EQ(ini.get("", "k"), "v");
}

TEST(IniFile, ReferenceCyclesEnd) {
  IniFile ini;
  ASSERT_FALSE(ini.loadText("a = %(b)s\nb = %(a)s\n[s]\nself = x%(self)s\n"));
  std::string a = ini.get("", "a");
  // a and b turn into each other in each round, so the text left over depends on where expansion
  // stops. Either is accepted; what counts is that get returns.
  EXPECT_TRUE(a == "%(a)s" || a == "%(b)s") << a;
  // With no leading key to fall back on, a self reference stays as written and must not grow into
  // "xx%(self)s".
  EXPECT_EQ(ini.get("s", "self"), "x%(self)s");
}

TEST(IniFile, DoublingReferencesStayBounded) {
  IniFile ini;
  // b and c expand into each other, doubling the text every round.
  ASSERT_FALSE(ini.loadText("a = %(b)s\nb = %(c)s%(c)s\nc = %(b)s%(b)s\n"));
  std::string a = ini.get("", "a");
  EXPECT_GT(a.size(), 1000u);  // it did expand for a good many rounds
  // Each round doubles the five characters of a reference, giving 5 * 2^n after n rounds. Passing
  // 1000 takes 8 rounds (1280), and at most 17 (655360) fit under this limit of 1048576.
  EXPECT_LE(a.size(), 1u << 20);
  // References must remain in the result, since expansion is cut short and not completed.
  EXPECT_NE(a.find("%("), std::string::npos);
}

struct IntCase {
  const char* text;
  // nullopt means the text must be refused.
  std::optional<long long> want;
};

class IniInt : public ::testing::TestWithParam<IntCase> {};

TEST_P(IniInt, Parses) {
  const IntCase& c = GetParam();
  EXPECT_EQ(parseIniInt(c.text), c.want) << '"' << c.text << '"';
}

// The prefix picks the base: "010" is octal 8, "-017" is -(8 + 7) = -15, and "08" is refused
// because 8 is no octal digit. The whole text has to be a number, so blanks, trailing letters and
// a second sign are refused. Values beyond the signed 64-bit range are refused too, and
// 0x8000000000000000 must not wrap to a negative number. The minimum is written as a subtraction
// because 9223372036854775808 does not fit a long long literal.
INSTANTIATE_TEST_SUITE_P(
    Forms, IniInt,
    ::testing::Values(
        IntCase{"5", 5}, IntCase{"0", 0}, IntCase{"-0", 0}, IntCase{"+12", 12}, IntCase{"-12", -12},
        IntCase{"0x0A", 10}, IntCase{"0XfF", 255}, IntCase{"-0x10", -16}, IntCase{"010", 8},
        IntCase{"-017", -15}, IntCase{"9223372036854775807", 9223372036854775807LL},
        IntCase{"-9223372036854775808", -9223372036854775807LL - 1},
        IntCase{"9223372036854775808", std::nullopt}, IntCase{"-9223372036854775809", std::nullopt},
        IntCase{"0x8000000000000000", std::nullopt}, IntCase{"", std::nullopt},
        IntCase{"ten", std::nullopt}, IntCase{"08", std::nullopt}, IntCase{"0x", std::nullopt},
        IntCase{"0xg", std::nullopt}, IntCase{"12a", std::nullopt}, IntCase{"1 2", std::nullopt},
        IntCase{" 5", std::nullopt}, IntCase{"+", std::nullopt}, IntCase{"+-5", std::nullopt},
        IntCase{"1.5", std::nullopt}, IntCase{"0b1", std::nullopt},
        IntCase{"1_000", std::nullopt}));

}  // namespace
}  // namespace tovrik
