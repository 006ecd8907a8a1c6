// The weather task: observation and forecast from the weather web service, the cache the
// weather route reads, and the yearly archive.
#include "services/tqyb.h"

#include <ctime>
#include <filesystem>
#include <mutex>
#include <utility>

#include "platform/append_file.h"
#include "platform/json_text.h"
#include "platform/logs.h"
#include "platform/task_table.h"
#include "platform/text.h"

namespace tovrik {

// Polls a web service for the current weather and the forecast, joins both into one JSON record,
// and on a new report time puts it in the cache and appends a line to the year's CSV file.
// StartTqyb runs the loop; each round goes through fetchOnce, which fetches, compares the report
// time with the cached one, then stores and archives. WeatherStore is the state shared with
// readers: its mutex makes the report time and the JSON change together, so a reader never gets a
// mix of two reports.
void WeatherStore::Set(std::string reporttime, std::string json) {
  WeatherCache next{std::move(reporttime), std::move(json)};
  std::lock_guard lock(mu_);
  std::swap(cache_, next);
  // The old texts are freed after the lock is released, when `next` goes.
}

// The copy is complete before the lock is released, so the caller may keep it while the task sets
// a newer one.
WeatherCache WeatherStore::Get() const {
  std::lock_guard lock(mu_);
  return cache_;
}

namespace {

// The two places are filled in the order key, city by fetch; both paths must keep that order.
constexpr const char* kLivePath =
    "/v3/weather/weatherInfo?extensions=base&output=json&key=%s&city=%s";
constexpr const char* kForecastPath =
    "/v3/weather/weatherInfo?extensions=all&output=json&key=%s&city=%s";

// The archive fields of the observation, then of the first forecast day.
constexpr const char* kLiveFields[] = {"reporttime",  "humidity",      "weather",
                                       "temperature", "winddirection", "windpower"};
// The order of both lists is the order of the archive's columns, so a change would make new lines
// disagree with those already in the file.
constexpr const char* kCastFields[] = {"dayweather",   "daytemp",   "daywind",   "daypower",
                                       "nightweather", "nighttemp", "nightwind", "nightpower"};

// A member that is missing or not a text is archived as an empty field; a text is written
// as delivered.
std::string textMember(const WeatherRecord& obj, const char* name) {
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

TqybSettings TqybSettingsFrom(const IniFile& ini, const std::string& dir4Dat) {
  TqybSettings s;
  // An empty value keeps the default, as a missing key does.
  auto given = [&ini](const char* key, std::string& field) {
    std::string v = ini.get("tqyb", key);
    if (!v.empty()) field = std::move(v);
  };
  given("host", s.host);
  given("token", s.token);
  given("city", s.city);
  s.dir4Dat = dir4Dat;
  return s;
}

Tqyb::Tqyb(TqybSettings settings, NowFn now)
    : settings_(std::move(settings)), now_(std::move(now)) {}

// Runs one request through the fetch program and returns the first item of the answer's list
// `member`. An empty city means the configured one. Every failure is logged and gives nullopt:
// readErr marks a failure while reading, getErr a failed or stopped request or a status other than
// 200.
std::optional<WeatherRecord> Tqyb::fetch(const char* pathFormat, const std::string& city,
                                         const char* member, const char* getErr,
                                         const char* readErr, const char* ok,
                                         std::stop_token stop) {
  WebGetRequest request;
  request.base = settings_.host;
  request.target = sprintf(pathFormat, settings_.token, city.empty() ? settings_.city : city);
  request.connectTimeout = settings_.connectTimeout;
  request.readTimeout = settings_.readTimeout;
  WebGetAnswer answer = webGet(settings_.fetchProgram, request, stop);
  switch (answer.failure) {
    case WebGetAnswer::Failure::None:
      break;
    case WebGetAnswer::Failure::Read:
      DLOG_PRINTLN(readErr, answer.error);
      return std::nullopt;
    case WebGetAnswer::Failure::Request:
    case WebGetAnswer::Failure::Stopped:
      DLOG_PRINTLN(getErr, answer.error);
      return std::nullopt;
  }
  if (answer.status != 200) {
    DLOG_PRINTLN(getErr, sprintf("status %d", answer.status));
    return std::nullopt;
  }
  // Logged before the content is checked: this line tells that an answer arrived, not that the
  // service accepted the request.
  DLOG_PRINTLN(ok, answer.body);
  return WeatherAnswerItem(answer.body, member);
}

std::optional<WeatherRecord> WeatherAnswerItem(const std::string& body, const char* member) {
  // With exceptions switched off, a syntax error gives a discarded value instead of throwing,
  // which the next check catches.
  WeatherRecord doc = WeatherRecord::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    DLOG_PRINTLN("Err:json", doc.is_discarded() ? "syntax error" : "not an object");
    return std::nullopt;
  }
  auto code = doc.find("infocode");
  // The service reports its own result inside a 200 answer. Only the text "10000" passes; a number
  // 10000 would be refused.
  if (code == doc.end() || !code->is_string() || code->get<std::string>() != "10000")
    return std::nullopt;
  auto list = doc.find(member);
  if (list == doc.end() || !list->is_array() || list->empty() || !list->front().is_object())
    return std::nullopt;
  return list->front();
}

std::optional<WeatherRecord> Tqyb::GetWeather_Live(const std::string& city, std::stop_token stop) {
  return fetch(kLivePath, city, "lives", "Err:Get_lives:", "Err:Read_lives:", "Ok:Lives", stop);
}

std::optional<WeatherRecord> Tqyb::GetWeather_Forecast(const std::string& city,
                                                       std::stop_token stop) {
  return fetch(kForecastPath, city, "forecasts", "Err:Get_cast:", "Err:Read_cast:", "Ok:cast",
               stop);
}

// The observation decides the outcome: without it the result is nullopt even if the forecast came.
// Without a forecast the record simply lacks "casts", and a forecast lacking that member leaves it
// null; in both cases only the observation is archived.
std::optional<WeatherRecord> Tqyb::GetWeather_All(const std::string& city, std::stop_token stop) {
  std::optional<WeatherRecord> live = GetWeather_Live(city, stop);
  std::optional<WeatherRecord> cast = GetWeather_Forecast(city, stop);
  if (live && cast) {
    auto casts = cast->find("casts");
    (*live)["casts"] = casts == cast->end() ? WeatherRecord(nullptr) : *casts;
  }
  return live;
}

std::string Tqyb::GetFilename() const {
  const std::time_t t = WallClock::to_time_t(now_());
  std::tm local{};
  localtime_r(&t, &local);
  // tm_year counts from 1900, so 125 gives "tq-2025.csv". The year is that of the local clock when
  // saving, not that of the report.
  return sprintf("tq-%04d.csv", local.tm_year + 1900);
}

std::string WeatherArchiveLine(const WeatherRecord& record) {
  std::string line;
  for (const char* name : kLiveFields) {
    // The comma depends on the line having text already, so the first field, reporttime, must not
    // be empty if the columns are to line up. fetchOnce ensures this before it saves.
    if (!line.empty()) line += ',';
    line += textMember(record, name);
  }
  auto casts = record.find("casts");
  // Only the first forecast day is archived. A line has 14 fields with it and 6 without.
  if (casts != record.end() && casts->is_array() && !casts->empty() && casts->front().is_object()) {
    for (const char* name : kCastFields) line += ',' + textMember(casts->front(), name);
  }
  return line + '\n';
}

void Tqyb::Save(const WeatherRecord& record) {
  const std::string line = WeatherArchiveLine(record);
  (void)AppendFile((std::filesystem::path(settings_.dir4Dat) / GetFilename()).string(), line,
                   settings_.archiveWatch);
}

bool Tqyb::fetchOnce(WeatherStore& cache, std::stop_token stop) {
  // A stop ends the wait for the service at once; what was asked is then dropped.
  std::optional<WeatherRecord> record = GetWeather_All(settings_.city, stop);
  // The stop is checked even when a record came back, as the stop may have cut off the forecast
  // alone and left the record incomplete.
  if (stop.stop_requested() || !record) return false;
  const std::string reporttime = textMember(*record, "reporttime");
  // The report time identifies a report: the same one fetched again is neither cached nor archived
  // twice.
  if (reporttime.empty() || reporttime == cache.Get().weather_reporttime) return false;
  cache.Set(reporttime, jsonText(*record));
  Save(*record);
  return true;
}

void StartTqyb(const TqybSettings& settings, WeatherStore& store, std::stop_token stop) {
  DLOG_PRINTF("StartTqyb...\n");
  Tqyb tqyb(settings);
  if (tqyb.settings().token.empty()) {
    consolePrintln("天气:未配置访问密钥([tqyb] token)，不获取天气");
    return;
  }
  if (tqyb.settings().fetchProgram.empty()) {
    consolePrintln(sprintf("天气:找不到取数程序%s，不获取天气", kWebGetProgramName));
    return;
  }
  while (!stop.stop_requested()) {
    // After a new report the task rests for both periods, otherwise for the poll period only. A
    // stop during the first rest returns at once; during the second, the loop's condition ends it.
    if (tqyb.fetchOnce(store, stop) && !sleepUnlessStopped(kTqybRestAfterNew, stop)) return;
    sleepUnlessStopped(kTqybPollPeriod, stop);
  }
}

}  // namespace tovrik
