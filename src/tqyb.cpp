// The weather cache shared by the weather task and the weather route.
#include "tqyb.h"

#include <utility>

namespace tovrik {

WeatherStore weatherCache;

void WeatherStore::Set(std::string reporttime, std::string json) {
  WeatherCache next{std::move(reporttime), std::move(json)};
  std::lock_guard lock(mu_);
  std::swap(cache_, next);
  // The old texts are freed after the lock is released, when `next` goes.
}

WeatherCache WeatherStore::Get() const {
  std::lock_guard lock(mu_);
  return cache_;
}

}  // namespace tovrik
