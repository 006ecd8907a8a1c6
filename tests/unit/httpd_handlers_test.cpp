// The pieces of the data and control handlers that stand on their own: the weather cache's
// pairing of record and report time.
#include "services/httpd_handlers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "services/tqyb.h"
#include "support/suite_labels.h"

namespace tovrik {
namespace {

TOVRIK_SUITE_LABELS(WeatherStore, threads);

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
