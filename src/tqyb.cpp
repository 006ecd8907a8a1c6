// The weather task: observation and forecast from the weather web service, the cache the
// weather route reads, and the yearly archive.
#include "tqyb.h"

#include <httplib.h>

#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "append_file.h"
#include "config.h"
#include "logs.h"
#include "platform/json_text.h"
#include "platform/task_table.h"
#include "platform/text.h"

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

namespace {

constexpr const char* kLivePath =
    "/v3/weather/weatherInfo?extensions=base&output=json&key=%s&city=%s";
constexpr const char* kForecastPath =
    "/v3/weather/weatherInfo?extensions=all&output=json&key=%s&city=%s";

// The archive fields of the observation, then of the first forecast day.
constexpr const char* kLiveFields[] = {"reporttime",  "humidity",      "weather",
                                       "temperature", "winddirection", "windpower"};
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

std::optional<WeatherRecord> Tqyb::fetch(const char* pathFormat, const std::string& city,
                                         const char* member, const char* getErr,
                                         const char* readErr, const char* ok) {
  const std::string path =
      sprintf(pathFormat, settings_.token, city.empty() ? settings_.city : city);
  httplib::Client cli(settings_.host);
  cli.set_connection_timeout(settings_.connectTimeout);
  cli.set_read_timeout(settings_.readTimeout);
  cli.set_write_timeout(settings_.connectTimeout);
  httplib::Result res = cli.Get(path);
  if (!res) {
    // The body is read with the answer: a failure while reading it is the read error.
    if (res.error() == httplib::Error::Read)
      DLOG_PRINTLN(readErr, httplib::to_string(res.error()));
    else
      DLOG_PRINTLN(getErr, httplib::to_string(res.error()));
    return std::nullopt;
  }
  if (res->status != 200) {
    DLOG_PRINTLN(getErr, sprintf("status %d", res->status));
    return std::nullopt;
  }
  DLOG_PRINTLN(ok, res->body);
  return WeatherAnswerItem(res->body, member);
}

std::optional<WeatherRecord> WeatherAnswerItem(const std::string& body, const char* member) {
  WeatherRecord doc = WeatherRecord::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    DLOG_PRINTLN("Err:json", doc.is_discarded() ? "syntax error" : "not an object");
    return std::nullopt;
  }
  auto code = doc.find("infocode");
  if (code == doc.end() || !code->is_string() || code->get<std::string>() != "10000")
    return std::nullopt;
  auto list = doc.find(member);
  if (list == doc.end() || !list->is_array() || list->empty() || !list->front().is_object())
    return std::nullopt;
  return list->front();
}

std::optional<WeatherRecord> Tqyb::GetWeather_Live(const std::string& city) {
  return fetch(kLivePath, city, "lives", "Err:Get_lives:", "Err:Read_lives:", "Ok:Lives");
}

std::optional<WeatherRecord> Tqyb::GetWeather_Forecast(const std::string& city) {
  return fetch(kForecastPath, city, "forecasts", "Err:Get_cast:", "Err:Read_cast:", "Ok:cast");
}

std::optional<WeatherRecord> Tqyb::GetWeather_All(const std::string& city) {
  std::optional<WeatherRecord> live = GetWeather_Live(city);
  std::optional<WeatherRecord> cast = GetWeather_Forecast(city);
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
  return sprintf("tq-%04d.csv", local.tm_year + 1900);
}

std::string WeatherArchiveLine(const WeatherRecord& record) {
  std::string line;
  for (const char* name : kLiveFields) {
    if (!line.empty()) line += ',';
    line += textMember(record, name);
  }
  auto casts = record.find("casts");
  if (casts != record.end() && casts->is_array() && !casts->empty() && casts->front().is_object()) {
    for (const char* name : kCastFields) line += ',' + textMember(casts->front(), name);
  }
  return line + '\n';
}

void Tqyb::Save(const WeatherRecord& record) {
  const std::string line = WeatherArchiveLine(record);
  (void)AppendFile((std::filesystem::path(settings_.dir4Dat) / GetFilename()).string(), line);
}

bool Tqyb::askUnlessStopped(std::optional<WeatherRecord>& record, std::stop_token stop) const {
  // A name lookup or a connect to a service out of reach (plant PCs are often offline) can
  // take many seconds and cannot be cut short; a stop must not wait for it. The thread asks
  // with its own copy of the settings and hands the answer over through `answer` alone.
  struct Answer {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    std::optional<WeatherRecord> record;
  };
  auto answer = std::make_shared<Answer>();
  std::thread([asker = *this, answer]() mutable {
    std::optional<WeatherRecord> r = asker.GetWeather_All(asker.settings_.city);
    std::lock_guard lock(answer->mu);
    answer->record = std::move(r);
    answer->done = true;
    answer->cv.notify_all();
  }).detach();
  std::unique_lock lock(answer->mu);
  if (!answer->cv.wait(lock, stop, [&] { return answer->done; })) return false;
  record = std::move(answer->record);
  return true;
}

bool Tqyb::fetchOnce(WeatherStore& cache, std::stop_token stop) {
  std::optional<WeatherRecord> record;
  if (!askUnlessStopped(record, stop) || !record) return false;
  const std::string reporttime = textMember(*record, "reporttime");
  if (reporttime.empty() || reporttime == cache.Get().weather_reporttime) return false;
  cache.Set(reporttime, jsonText(*record));
  Save(*record);
  return true;
}

void StartTqyb(std::stop_token stop) {
  DLOG_PRINTF("StartTqyb...\n");
  Tqyb tqyb(TqybSettingsFrom(ini_file, appCfg.dir4Dat));
  if (tqyb.settings().token.empty()) {
    consolePrintln("天气:未配置访问密钥([tqyb] token)，不获取天气");
    return;
  }
  while (!stop.stop_requested()) {
    if (tqyb.fetchOnce(weatherCache, stop) && !sleepUnlessStopped(kTqybRestAfterNew, stop)) return;
    sleepUnlessStopped(kTqybPollPeriod, stop);
  }
}

}  // namespace tovrik
