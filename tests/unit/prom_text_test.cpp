// The exposition writer: label and HELP escaping, numbers as Prometheus parses them, the
// shape of a family, and the histogram's cumulative buckets, also under concurrent
// observations.
#include "platform/prom_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "support/suite_labels.h"

namespace tovrik {
namespace {

// Pins down the exact text the exposition writer produces. The first three tests append to a bare
// string through free functions; the later ones build a PromText and compare or search its whole
// text. The histogram tests feed values to a PromHistogram and read them back through write(),
// count() and sum(). Each test has its own objects, and the last one runs writers and a reader at
// the same time.
TOVRIK_SUITE_LABELS(PromHistogram, threads);

TEST(PromText, LabelValuesAreEscaped) {
  struct Case {
    std::string in, out;
  };
  // The raw literals show the output as it stands in the exposition: the input with a real line
  // feed must come out with a backslash and an n. Tab and UTF-8 bytes pass unchanged.
  const Case cases[] = {
      {"plain", "plain"},
      {R"(a\b)", R"(a\\b)"},
      {R"(say "hi")", R"(say \"hi\")"},
      {"two\nlines", R"(two\nlines)"},
      {"tab\tstays", "tab\tstays"},
      {"锅炉", "锅炉"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string out;
    appendPromLabelValue(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(PromText, HelpEscapesBackslashAndLineFeedButNotQuotes) {
  std::string out;
  appendPromHelp(out, "a \"q\" \\ b\nc");
  EXPECT_EQ(out, R"(a "q" \\ b\nc)");
}

TEST(PromText, NumbersReadBackAsTheSameValue) {
  struct Case {
    double in;
    std::string out;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-17, "-17"},
      {35.5, "35.5"},
      {0.1, "0.1"},
      {1e6, "1000000"},
      {9007199254740992.0, "9007199254740992"},  // 2^53, the last exact whole number
      {1e300, "1e+300"},
      {1.5e-7, "1.5e-07"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) {
    std::string out;
    appendPromNumber(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
    // NaN is unequal to itself, so the special values are checked as text only. -0.0 passes the
    // read-back although its sign is dropped, since 0 == -0.0.
    if (std::isfinite(c.in)) {
      EXPECT_EQ(std::stod(out), c.in) << out;
    }
  }
}

TEST(PromText, AFamilyHasItsHelpAndTypeBeforeItsSamples) {
  PromText t;
  t.family("tovrik_x_total", "Things\ncounted.", PromType::kCounter);
  t.sample("tovrik_x_total", {{"gl", "l1"}, {"key", "a\"b"}}, 3);
  t.sample("tovrik_x_total", 4);
  EXPECT_EQ(t.text(),
            "# HELP tovrik_x_total Things\\ncounted.\n"
            "# TYPE tovrik_x_total counter\n"
            "tovrik_x_total{gl=\"l1\",key=\"a\\\"b\"} 3\n"
            "tovrik_x_total 4\n");
}

TEST(PromHistogram, BucketsAreCumulativeWithBoundsInclusive) {
  PromHistogram h({0.1, 1, 5});
  // 0.1 and 1.0 lie on a bound and count in that bucket: le 0.1 holds 2 values, le 1 holds 4, le 5
  // adds none and 7.0 shows only in +Inf. The sum is 0.05 + 0.1 + 0.5 + 1.0 + 7.0 = 8.65.
  for (double v : {0.05, 0.1, 0.5, 1.0, 7.0}) h.observe(v);
  PromText t;
  h.write(t, "w_seconds", {{"port", "COM1"}});
  EXPECT_EQ(t.text(),
            "w_seconds_bucket{port=\"COM1\",le=\"0.1\"} 2\n"
            "w_seconds_bucket{port=\"COM1\",le=\"1\"} 4\n"
            "w_seconds_bucket{port=\"COM1\",le=\"5\"} 4\n"
            "w_seconds_bucket{port=\"COM1\",le=\"+Inf\"} 5\n"
            "w_seconds_sum{port=\"COM1\"} 8.65\n"
            "w_seconds_count{port=\"COM1\"} 5\n");
}

TEST(PromHistogram, ObservationsFromManyThreadsAreAllCounted) {
  PromHistogram h({1, 2});
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&h, i] {
      for (int n = 0; n < kEach; ++n) h.observe(i % 3);  // 0, 1, 2, 0
    });
  // A reader meanwhile sees the count equal to its +Inf bucket in every exposition.
  for (int n = 0; n < 50; ++n) {
    PromText t;
    h.write(t, "h");
    const std::string& s = t.text();
    const size_t inf = s.find("le=\"+Inf\"} ");
    const size_t count = s.find("h_count ");
    ASSERT_NE(inf, std::string::npos);
    ASSERT_NE(count, std::string::npos);
    // 11 and 8 are the lengths of the two searched texts, trailing blank included, so the parsing
    // starts at the first digit.
    EXPECT_EQ(std::stoull(s.substr(inf + 11)), std::stoull(s.substr(count + 8)));
  }
  // The exact totals hold only after the join. The sum is 20000 * 3 = 60000; whole numbers of this
  // size add exactly in a double, so the order of the threads does not matter.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(h.count(), uint64_t{kThreads} * kEach);
  EXPECT_EQ(h.sum(), double{kEach} * (0 + 1 + 2 + 0));
}

}  // namespace
}  // namespace tovrik
