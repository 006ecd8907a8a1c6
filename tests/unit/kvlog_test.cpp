// The key=value record logger: quoting of values, caller names, record layout, write
// failures and whole records under concurrent writers.
#include "platform/kvlog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

#include "support/fd_capture.h"
#include "support/suite_labels.h"
#include "support/tempdir.h"

namespace tovrik {
namespace {

using test::captureOutput;
using test::ScopedTz;

// Checks the text the record logger writes, from single values up to whole lines. Tables cover
// kvValue, which leaves a value bare or quotes it, and callerFunction, which cuts a compiler's
// signature down to a qualified name. The KvRecords fixture then runs a KvLogger on a fixed clock
// and time zone, so that the bytes of a record can be predicted, and reads them back from a
// temporary file or from captured standard error. The closing tests give the logger a null stream,
// a full device and several threads at once.
struct QuoteCase {
  const char* name;
  std::string in;
  std::string out;
};

class KvValueQuoting : public ::testing::TestWithParam<QuoteCase> {};

// The case name goes into the failure message because the generated test name holds only an index.
TEST_P(KvValueQuoting, WritesTheValueBareOrQuoted) {
  EXPECT_EQ(kvValue(GetParam().in), GetParam().out) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KvValueQuoting,
    ::testing::Values(
        QuoteCase{"bare word", "ok", "ok"}, QuoteCase{"empty stays bare", "", ""},
        QuoteCase{"every bare-safe sign", "aZ09-._/@^+", "aZ09-._/@^+"},
        QuoteCase{"space", "a b", "\"a b\""}, QuoteCase{"colon", "12:00", "\"12:00\""},
        QuoteCase{"equals and comma", "a=b,c", "\"a=b,c\""},
        QuoteCase{"Chinese unchanged inside quotes", "初始化频率文件 data/pl.csv",
                  "\"初始化频率文件 data/pl.csv\""},
        QuoteCase{"non-ASCII letter is not bare-safe", "é", "\"é\""},
        QuoteCase{"formatted message ending in a newline", "读取失败:x\n", "\"读取失败:x\\n\""},
        QuoteCase{"quote and backslash", "say \"hi\" c:\\d", "\"say \\\"hi\\\" c:\\\\d\""},
        QuoteCase{"named control escapes", "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
        QuoteCase{"other control characters", std::string("\0\x01\x1b", 3), "\"\\x00\\x01\\x1b\""},
        QuoteCase{"DEL", "\x7f", "\"\\x7f\""},
        QuoteCase{"C1 control U+0085", "\xc2\x85", "\"\\u0085\""},
        QuoteCase{"no-break space U+00A0", "\xc2\xa0", "\"\\u00a0\""},
        QuoteCase{"soft hyphen U+00AD", "\xc2\xad", "\"\\u00ad\""},
        QuoteCase{"line separator U+2028", "\xe2\x80\xa8", "\"\\u2028\""},
        QuoteCase{"ideographic space U+3000", "\xe3\x80\x80", "\"\\u3000\""},
        QuoteCase{"byte order mark U+FEFF", "\xef\xbb\xbf", "\"\\ufeff\""},
        QuoteCase{"private use U+E000", "\xee\x80\x80", "\"\\ue000\""},
        QuoteCase{"replacement character is printable", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
        QuoteCase{"emoji beyond 16 bits is printable", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        QuoteCase{"tag character U+E0001", "\xf3\xa0\x80\x81", "\"\\U000e0001\""},
        QuoteCase{"noncharacter U+10FFFF", "\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""},
        QuoteCase{"lone invalid byte", "\xff", "\"\\xff\""},
        QuoteCase{"invalid byte amid text", "a\xfe b", "\"a\\xfe b\""},
        QuoteCase{"truncated Chinese character", "中\xe6\x96", "\"中\\xe6\\x96\""},
        QuoteCase{"overlong slash", "\xc0\xaf", "\"\\xc0\\xaf\""},
        QuoteCase{"encoded surrogate", "\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
        QuoteCase{"beyond U+10FFFF", "\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},
        QuoteCase{"continuation byte alone", "\x80z", "\"\\x80z\""}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Printable is not the same as bare-safe: a space forces quotes but is not escaped within them,
// whereas the no-break space is escaped as well.
TEST(KvPrintable, FollowsTheCharacterCategories) {
  EXPECT_TRUE(isPrintableRune(U' '));
  EXPECT_TRUE(isPrintableRune(U'~'));
  EXPECT_TRUE(isPrintableRune(U'中'));
  EXPECT_TRUE(isPrintableRune(U'\u0301'));  // combining mark
  EXPECT_TRUE(isPrintableRune(U'\u00a9'));  // symbol
  EXPECT_FALSE(isPrintableRune(U'\u007f'));
  EXPECT_FALSE(isPrintableRune(U'\u00a0'));
  EXPECT_FALSE(isPrintableRune(U'\u200b'));  // format character
  EXPECT_FALSE(isPrintableRune(U'\u0378'));  // unassigned
  // One past the last Unicode code point, so even a value that is no character at all needs an
  // answer.
  EXPECT_FALSE(isPrintableRune(0x110000));
}

struct SignatureCase {
  const char* signature;
  const char* name;
};

class CallerNames : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(CallerNames, DropReturnTypeParametersAndQualifiers) {
  EXPECT_EQ(callerFunction(GetParam().signature), GetParam().name);
}

// Cutting at the first parenthesis or the last space would not do. "operator()()" keeps its first
// pair, "operator bool" keeps its space, "operator<" opens no template list, and both
// "std::map<int, int>" and "int (*)(int)" nest what must be dropped. The {anonymous} and [with T =
// ...] spellings are those of GCC.
INSTANTIATE_TEST_SUITE_P(
    Signatures, CallerNames,
    ::testing::Values(
        SignatureCase{"void tovrik::GuoLu::Init()", "tovrik::GuoLu::Init"},
        SignatureCase{"void tovrik::GuoLu::Init() const", "tovrik::GuoLu::Init"},
        SignatureCase{"int main()", "main"},
        SignatureCase{"tovrik::GuoLu::GuoLu()", "tovrik::GuoLu::GuoLu"},
        SignatureCase{"tovrik::GuoLu::~GuoLu()", "tovrik::GuoLu::~GuoLu"},
        SignatureCase{"std::map<int, int> tovrik::GuoLu::m(int, const std::string&) &&",
                      "tovrik::GuoLu::m"},
        SignatureCase{"static T tovrik::GuoLu::t(T) [with T = std::__cxx11::basic_string<char>]",
                      "tovrik::GuoLu::t"},
        SignatureCase{"tovrik::GuoLu::Init() const::<lambda(int)>",
                      "tovrik::GuoLu::Init::<lambda>"},
        SignatureCase{"bool tovrik::GuoLu::operator<(const tovrik::GuoLu&) const",
                      "tovrik::GuoLu::operator<"},
        SignatureCase{"void tovrik::GuoLu::operator()()", "tovrik::GuoLu::operator()"},
        SignatureCase{"tovrik::GuoLu::operator bool() const", "tovrik::GuoLu::operator bool"},
        SignatureCase{"int tovrik::{anonymous}::anon(int (*)(int))", "tovrik::{anonymous}::anon"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// 2019-11-07 12:00:00 in zone +08:00.
WallTime noonInBeijing() {
  // This is 04:00:00 UTC, which is noon eight hours to the east.
  return WallTime(std::chrono::seconds(1573099200));
}

// Supplies a source location from inside a const member function in an unnamed namespace, so the
// logged name needs both its return type and its qualifier removed.
struct Boiler {
  std::source_location Init() const { return std::source_location::current(); }
};

TOVRIK_SUITE_LABELS(KvRecords, threads);

class KvRecords : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(out_, nullptr); }
  void TearDown() override { std::fclose(out_); }
  std::string written() { return test::readWritten(out_); }

  // In POSIX zone strings the sign counts hours west of Greenwich, so CST-8 is eight hours ahead
  // of UTC.
  ScopedTz tz_{"CST-8"};
  std::FILE* out_ = std::tmpfile();
  KvLogger log_{noonInBeijing};
};

// An empty message drops the msg field altogether, and no blank is left after the level. The
// location passed in has no effect while caller reporting is off.
TEST_F(KvRecords, WithoutCallerReportingTheRecordEndsAfterTheMessage) {
  log_.setOutput(out_);
  log_.info("ok", std::source_location::current());
  log_.info("初始化频率文件 data/pl.csv", std::source_location::current());
  log_.info("", std::source_location::current());
  EXPECT_EQ(written(),
            "time=\"2019-11-07T12:00:00+08:00\" level=info msg=ok\n"
            "time=\"2019-11-07T12:00:00+08:00\" level=info msg=\"初始化频率文件 data/pl.csv\"\n"
            "time=\"2019-11-07T12:00:00+08:00\" level=info\n");
}

TEST_F(KvRecords, CallerReportingAddsFunctionAndSourceLine) {
  log_.setOutput(out_);
  log_.setReportCaller(true);
  std::source_location where = Boiler().Init();
  // The newline at the end of the message must come out as \n in the quotes, or it would split the
  // record over two lines.
  log_.info("读取失败\n", where);
  log_.info("", where);
  // The path depends on how the test was compiled, so the expected text is built from the location
  // itself. It goes through kvValue because the colon before the line number calls for quotes.
  std::string file = kvValue(std::string(where.file_name()) + ":" + std::to_string(where.line()));
  std::string func = "\"tovrik::{anonymous}::Boiler::Init\"";
  EXPECT_EQ(written(), "time=\"2019-11-07T12:00:00+08:00\" level=info msg=\"读取失败\\n\" func=" +
                           func + " file=" + file + "\n" +
                           "time=\"2019-11-07T12:00:00+08:00\" level=info func=" + func +
                           " file=" + file + "\n");
  EXPECT_NE(file.find("kvlog_test.cpp:"), std::string::npos);
}

TEST_F(KvRecords, UtcIsWrittenWithZ) {
  // Set after the fixture built the logger, so the zone has to be looked up when a record is
  // written. A zero offset is written as Z and not as +00:00.
  ScopedTz utc("UTC0");
  log_.setOutput(out_);
  log_.info("ok", std::source_location::current());
  EXPECT_EQ(written(), "time=\"2019-11-07T04:00:00Z\" level=info msg=ok\n");
}

// No setOutput call is made here, so this pins down where a new logger writes.
TEST_F(KvRecords, StartsOnStandardError) {
  std::string err =
      captureOutput(STDERR_FILENO, [&] { log_.info("ok", std::source_location::current()); });
  EXPECT_EQ(err, "time=\"2019-11-07T12:00:00+08:00\" level=info msg=ok\n");
}

TEST_F(KvRecords, RecordsWithoutAFileAreReportedOnceAndTheLoggerCarriesOn) {
  log_.setOutput(nullptr);
  std::string err = captureOutput(STDERR_FILENO, [&] {
    log_.info("lost one", std::source_location::current());
    log_.info("lost two", std::source_location::current());
  });
  // Two records are lost but only one report appears, so a lasting fault does not flood standard
  // error. A later setOutput with a usable stream brings records back.
  EXPECT_EQ(err, "Failed to write to log, invalid argument\n");
  log_.setOutput(out_);
  log_.info("kept", std::source_location::current());
  EXPECT_EQ(written(), "time=\"2019-11-07T12:00:00+08:00\" level=info msg=kept\n");
}

TEST_F(KvRecords, AFailedWriteIsReportedOnceWithItsReason) {
  // On Linux, writes to /dev/full fail with "no space left on device". Because stdio buffers, the
  // failure may show only on a flush, so the logger has to flush while the capture is still
  // running.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  // The second argument is the name that the failure report gives for the stream.
  log_.setOutput(full, "/dev/full");
  std::string err = captureOutput(STDERR_FILENO, [&] {
    log_.info("ok", std::source_location::current());
    log_.info("again", std::source_location::current());
  });
  EXPECT_EQ(err, "Failed to write to log, write /dev/full: no space left on device\n");
  std::fclose(full);
}

TEST_F(KvRecords, ConcurrentRecordsStayWhole) {
  log_.setOutput(out_);
  constexpr int kThreads = 4, kEach = 300;
  std::string body(500, 'x');  // long enough to be split if records were not serialised
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        log_.info(std::to_string(t) + body, std::source_location::current());
    });
  }
  // All writers must have finished before the file is read back, or the count below would fall
  // short.
  for (auto& th : threads) th.join();
  std::istringstream lines(written());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_EQ(line.rfind("time=\"2019-11-07T12:00:00+08:00\" level=info msg=", 0), 0u) << line;
    // 501 is the one-digit thread number plus the 500 characters of body, which need no quotes.
    // Ten or more threads beyond number 9 would add a digit and break this sum.
    ASSERT_EQ(line.size(),
              std::string("time=\"2019-11-07T12:00:00+08:00\" level=info msg=").size() + 501)
        << line;
  }
  // 4 * 300 = 1200 lines; a lost record would lower the count even if the remaining lines look
  // whole.
  EXPECT_EQ(count, kThreads * kEach);
}

}  // namespace
}  // namespace tovrik
