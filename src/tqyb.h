// The weather cache: the last combined weather record as JSON text together with its
// observation's report time. The weather task replaces both at once and the weather route
// reads both at once, so a reply never pairs one record's body with another's time.
#pragma once

#include <mutex>
#include <string>

namespace tovrik {

// One consistent reading of the cache; both texts are empty until the first good fetch.
struct WeatherCache {
  std::string weather_reporttime;  // exactly as the weather service wrote it
  std::string weather_json;
};

class WeatherStore {
 public:
  // Replaces the report time and the record together.
  void Set(std::string reporttime, std::string json);
  // Both texts under one lock.
  WeatherCache Get() const;

 private:
  mutable std::mutex mu_;
  WeatherCache cache_;
};

// The process's weather cache: filled by the weather task, read by the weather route.
extern WeatherStore weatherCache;

}  // namespace tovrik
