// The pieces of the data and control handlers that stand on their own: the number readers
// of the request parameters and the weather cache's pairing of record and report time.
#include "httpd_handlers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "tqyb.h"

namespace tovrik {
namespace {

TEST(HandlerParams, DecimalIntegersAsTheFrequencyParametersTakeThem) {
  struct Case {
    std::string text;
    std::optional<int> value;
  };
  const Case cases[] = {
      {"35", 35},
      {"+0036", 36},
      {"-5", -5},
      {"0", 0},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"0x10", std::nullopt},
      {"fast", std::nullopt},
      {"1e3", std::nullopt},
      {"3.5", std::nullopt},
      {"--5", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseDecimalInt32(c.text), c.value) << c.text;
}

TEST(HandlerParams, SaturatedReaderTellsHugeNumbersFromNonNumbers) {
  EXPECT_EQ(parseDecimalSaturated("256"), 256);
  EXPECT_EQ(parseDecimalSaturated("-1"), -1);
  EXPECT_EQ(parseDecimalSaturated("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parseDecimalSaturated("99999999999999999999999"), INT64_MAX);
  EXPECT_EQ(parseDecimalSaturated("-99999999999999999999999"), INT64_MIN);
  EXPECT_EQ(parseDecimalSaturated("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parseDecimalSaturated("nine"), std::nullopt);
  EXPECT_EQ(parseDecimalSaturated(""), std::nullopt);
}

TEST(WeatherStore, EmptyUntilSetAndReadAsOnePair) {
  WeatherStore store;
  WeatherCache empty = store.Get();
  EXPECT_EQ(empty.weather_reporttime, "");
  EXPECT_EQ(empty.weather_json, "");

  // Each record carries its own report time; a reader must never see a record with
  // another record's time.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      std::string t = "2019-11-07 11:" + std::to_string(i % 60);
      store.Set(t, "{\"reporttime\":\"" + t + "\"}");
    }
  });
  // Read while the writer runs, until several different records have been seen.
  std::set<std::string> times;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (times.size() < 20 && std::chrono::steady_clock::now() < deadline) {
    WeatherCache c = store.Get();
    if (c.weather_reporttime.empty()) continue;
    times.insert(c.weather_reporttime);
    if (c.weather_json != "{\"reporttime\":\"" + c.weather_reporttime + "\"}") {
      ADD_FAILURE() << c.weather_reporttime << " paired with " << c.weather_json;
      break;
    }
  }
  stop = true;
  writer.join();
  EXPECT_GE(times.size(), 20u);
}

}  // namespace
}  // namespace tovrik
