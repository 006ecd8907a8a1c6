// Weather: the task that fetches the current observation and the forecast for the plant's
// city from the weather web service, the cache the weather route reads, and the yearly
// archive of observations in the data directory.
#pragma once

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/append_file.h"
#include "platform/ini.h"
#include "platform/timefmt.h"
#include "platform/web_get.h"

namespace tovrik {

// One consistent reading of the cache; both texts are empty until the first good fetch.
struct WeatherCache {
  std::string weather_reporttime;  // exactly as the weather service wrote it
  std::string weather_json;
};

// The weather task replaces both texts at once and the weather route reads both at once,
// so a reply never pairs one record's body with another's time.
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

// The city the plant's weather is asked for, unless section tqyb of the configuration
// names another "city".
inline constexpr const char* kTqybCity = "230110";
// Where the weather service answers, unless section tqyb of the configuration names
// another "host" (scheme, host and optional port).
inline constexpr const char* kTqybHost = "https://restapi.amap.com";

struct TqybSettings {
  std::string host = kTqybHost;
  std::string token;  // the service's access key; there is none built in
  std::string city = kTqybCity;
  std::string dir4Dat;  // where the yearly archives go
  std::chrono::seconds connectTimeout{10};
  std::chrono::seconds readTimeout{15};
  // The program that does the request (TLS stays out of the controller's memory).
  std::string fetchProgram = webGetProgram();
  // Told of every append to the archives, when given.
  WriteWatch* archiveWatch = nullptr;
};

// Section tqyb ("host", "token", "city") of `ini` over the defaults, with the data directory.
TqybSettings TqybSettingsFrom(const IniFile& ini, const std::string& dir4Dat);

using WeatherRecord = nlohmann::json;

// The first object of the array `member` ("lives", "forecasts") of a service answer whose
// "infocode" is "10000"; none for any other answer, malformed JSON included.
std::optional<WeatherRecord> WeatherAnswerItem(const std::string& body, const char* member);
// The archive line of a combined record: six observation fields, eight more from the first
// forecast day when there is one, joined by "," and ended by a line feed.
std::string WeatherArchiveLine(const WeatherRecord& record);

class Tqyb {
 public:
  explicit Tqyb(TqybSettings settings, NowFn now = systemNow);

  // The observation object, or none; an empty city code means the configured city. A stop
  // request ends the wait for the service at once, with none.
  std::optional<WeatherRecord> GetWeather_Live(const std::string& city, std::stop_token stop = {});
  // The forecast object, or none.
  std::optional<WeatherRecord> GetWeather_Forecast(const std::string& city,
                                                   std::stop_token stop = {});
  // The observation with the forecast's "casts" added; none when the observation failed.
  std::optional<WeatherRecord> GetWeather_All(const std::string& city, std::stop_token stop = {});
  // Appends one archive line for `record` to the file of the current year.
  void Save(const WeatherRecord& record);
  // "tq-<year>.csv" for the current local year.
  std::string GetFilename() const;

  // One round of the task: fetch; a record with a new report time goes to `cache` and
  // to the archive. True when it did. A stop request ends the wait for the service at once,
  // with false; the request left behind then writes nothing.
  bool fetchOnce(WeatherStore& cache, std::stop_token stop = {});

  const TqybSettings& settings() const { return settings_; }

 private:
  std::optional<WeatherRecord> fetch(const char* pathFormat, const std::string& city,
                                     const char* member, const char* getErr, const char* readErr,
                                     const char* ok, std::stop_token stop);

  TqybSettings settings_;
  NowFn now_;
};

// The poll period, and the rest after each new observation (on top of the period).
inline constexpr std::chrono::seconds kTqybPollPeriod{60};
inline constexpr std::chrono::seconds kTqybRestAfterNew{1500};

// Task body: fetches the weather with `settings` into `store` until `stop`. Without an
// access key configured it says so on the console once and asks nothing.
void StartTqyb(const TqybSettings& settings, WeatherStore& store, std::stop_token stop);

}  // namespace tovrik
