// The real-time store: value kinds, the JSON dump with its escapes and byte order, the
// cached dump never going stale, and concurrent writers and readers.
#include "plant/rtd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/suite_labels.h"

namespace tovrik {
namespace {

TOVRIK_SUITE_LABELS(Rtd, threads);

TEST(Rtd, KindsReplacementAndAbsentKeys) {
  Rtd rtd;
  EXPECT_EQ(rtd.StringJson(), "{}");
  EXPECT_FALSE(rtd.Get("com").has_value());

  Rtd& same = rtd.Set("com", "COM1").Set("l1_yx_ztw", int32_t{128}).Set("l1_1_runing", true);
  EXPECT_EQ(&same, &rtd);
  EXPECT_EQ(rtd.StringJson(), R"({"com":"COM1","l1_1_runing":true,"l1_yx_ztw":128})");
  EXPECT_EQ(rtd.Get("com"), RtdValue(std::string("COM1")));

  // A later write may change the kind; keys differing in case are separate entries.
  rtd.Set("l1_yx_ztw", std::string("-X-"));
  rtd.Set("L1_yx_ztw", int64_t{INT64_MIN});
  rtd.Set("l1_sc_nl", int64_t{9007199254740993});
  rtd.Set("neg", int32_t{-5});
  rtd.Set("off", false);
  EXPECT_EQ(rtd.StringJson(),
            R"({"L1_yx_ztw":-9223372036854775808,"com":"COM1","l1_1_runing":true,)"
            R"("l1_sc_nl":9007199254740993,"l1_yx_ztw":"-X-","neg":-5,"off":false})");
  EXPECT_EQ(rtd.Get("l1_yx_ztw"), RtdValue(std::string("-X-")));
  EXPECT_TRUE(std::holds_alternative<int64_t>(*rtd.Get("l1_sc_nl")));
}

TEST(Rtd, KeysAreOrderedByBytes) {
  Rtd rtd;
  for (const char* key : {"温度", "z", "a", "Z", "_", "a:0", "a0"}) rtd.Set(key, int32_t{1});
  EXPECT_EQ(rtd.StringJson(), R"({"Z":1,"_":1,"a":1,"a0":1,"a:0":1,"z":1,"温度":1})");
}

TEST(Rtd, StringsAreEscapedForHtmlAndRepairedToUtf8) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"COM1", R"("COM1")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href='x'>&amp;", R"("\u003ca href='x'\u003e\u0026amp;")"},
      {"\u2028x\u2029", R"("\u2028x\u2029")"},
      {"锅炉供水温度", R"("锅炉供水温度")"},
      {"\U0001F525", "\"\U0001F525\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD itself is valid
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},                      // cut-off sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\x80温", R"("\ufffd温")"},
  };
  for (const auto& [text, want] : cases) {
    Rtd rtd;
    rtd.Set("k", text);
    EXPECT_EQ(rtd.StringJson(), "{\"k\":" + want + "}") << want;
    // Keys are strings too.
    Rtd byKey;
    byKey.Set(text, true);
    EXPECT_EQ(byKey.StringJson(), "{" + want + ":true}") << want;
  }
}

TEST(Rtd, CachedDumpIsSharedUntilAValueChanges) {
  Rtd rtd;
  rtd.Set("a", int32_t{1});
  auto first = rtd.StringJsonShared();
  EXPECT_EQ(rtd.StringJsonShared(), first);  // same text object, not re-encoded
  rtd.Set("a", int32_t{1});                  // same value and kind
  EXPECT_EQ(rtd.StringJsonShared(), first);

  rtd.Set("a", int64_t{1});  // same number, other kind: a change
  auto second = rtd.StringJsonShared();
  EXPECT_NE(second, first);
  EXPECT_EQ(*second, R"({"a":1})");
  rtd.Set("b", "x");
  EXPECT_EQ(rtd.StringJson(), R"({"a":1,"b":"x"})");
  rtd.Set("a", int64_t{2});
  EXPECT_EQ(rtd.StringJson(), R"({"a":2,"b":"x"})");
  EXPECT_EQ(*first, R"({"a":1})");  // a reader's text is not changed under it
}

// Writers count up their own key and keep adding keys; readers dump and read single keys
// and check every dump is valid JSON in which no writer's count ever goes back. Run under the
// thread sanitizer as well.
TEST(Rtd, ConcurrentWritersAndReadersSeeConsistentDumps) {
  Rtd rtd;
  constexpr int kWriters = 4, kReaders = 3, kCount = 3000;
  std::atomic<int> writersDone{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      const std::string key = "w" + std::to_string(w);
      for (int i = 1; i <= kCount; ++i) {
        rtd.Set(key, int32_t{i});
        rtd.Set(key + "_text", "<" + std::to_string(i) + ">");
        if (i % 30 == 0) rtd.Set(key + "_new_" + std::to_string(i), true);  // grows the map
        auto got = rtd.Get(key);
        if (!got || std::get<int32_t>(*got) < i) failures++;
      }
      writersDone++;
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      std::vector<int> last(kWriters, 0);
      bool finalPass = false;
      while (!finalPass) {
        finalPass = writersDone.load() == kWriters;
        auto doc = nlohmann::json::parse(rtd.StringJson(), nullptr, false);
        if (doc.is_discarded()) {
          failures++;
          return;
        }
        for (int w = 0; w < kWriters; ++w) {
          auto it = doc.find("w" + std::to_string(w));
          int now = it == doc.end() ? 0 : it->get<int>();
          if (now < last[w]) failures++;
          last[w] = now;
          // A single read is never older than the dump before it.
          auto got = rtd.Get("w" + std::to_string(w));
          int single = got ? std::get<int32_t>(*got) : 0;
          if (single < now) failures++;
          last[w] = single;
        }
      }
      for (int w = 0; w < kWriters; ++w)
        if (last[w] != kCount) failures++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(rtd.Get("w0_text"), RtdValue(std::string("<3000>")));
}

}  // namespace
}  // namespace tovrik
