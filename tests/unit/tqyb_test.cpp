// The weather task against a stand-in for the weather service on a loopback port: what is
// asked, what is cached as JSON text, what is archived, and what a failing service leaves.
#include "services/tqyb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/logs.h"
#include "platform/text.h"
#include "support/debug_log.h"
#include "support/fake_weather.h"
#include "support/suite_labels.h"
#include "support/tempdir.h"

namespace tovrik {
namespace {

using test::FakeWeather;

// The wind power contains "<" on purpose: the cached JSON escapes it, while the archive keeps it
// as it is.
const std::string kLive =
    R"({"province":"黑龙江","city":"香坊区","adcode":"230110","weather":"晴","temperature":"-12",)"
    R"("winddirection":"西北","windpower":"<=3","humidity":"45","reporttime":"2019-11-07 11:31:05"})";
// The report time differs from the observation's, so a test can tell which of the two is kept. The
// second day has only two members, and it must pass through without the others being filled in.
const std::string kCast =
    R"({"city":"香坊区","adcode":"230110","province":"黑龙江","reporttime":"2019-11-07 11:00:00",)"
    R"("casts":[{"date":"2019-11-07","week":"4","dayweather":"晴","nightweather":"多云",)"
    R"("daytemp":"-5","nighttemp":"-15","daywind":"西","nightwind":"北","daypower":"4",)"
    R"("nightpower":"5"},{"date":"2019-11-08","dayweather":"雪"}]})";

// The local time 2019-11-07 12:00, or 2020-01-01 00:00:10 for the turn of the year.
WallTime localTime(int year, int mon, int day, int hour, int min, int sec) {
  std::tm tm{};
  // A tm counts years from 1900 and months from 0.
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // A negative value lets mktime work out whether summer time applies. With 0 or 1 the result
  // could be an hour off in some zones.
  tm.tm_isdst = -1;
  return WallClock::from_time_t(std::mktime(&tm));
}

TOVRIK_SUITE_LABELS(TqybTest, threads);

// SetUp gives the service two good answers, and a test then replaces only the half it is about.
// The cache outlives a single Tqyb, so a test can look at what successive fetches leave in it.
class TqybTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service.setLive({200, FakeWeather::wrap("lives", kLive)});
    service.setForecast({200, FakeWeather::wrap("forecasts", kCast)});
  }
  Tqyb tqyb(WallTime now = localTime(2019, 11, 7, 12, 0, 0)) {
    TqybSettings s;
    s.host = service.host();
    s.token = "0123456789abcdef0123456789abcdef";
    s.dir4Dat = dir.path();
    s.readTimeout = std::chrono::seconds(2);
    // The clock is frozen at the given time, which makes the year in the archive's file name
    // predictable.
    return Tqyb(s, [now] { return now; });
  }
  std::string archive(const std::string& name = "tq-2019.csv") {
    return test::readFile(dir.file(name));
  }

  test::ScopedDebugLog quiet;  // the service's answers are traced there
  FakeWeather service;
  test::TempDir dir;
  WeatherStore cache;
};

TEST_F(TqybTest, ANewObservationIsCachedWithTheForecastDaysAndArchivedInFourteenFields) {
  Tqyb t = tqyb();
  EXPECT_TRUE(t.fetchOnce(cache));
  // The observation first, then the forecast, each with the key and the plant's city.
  EXPECT_EQ(service.requests(),
            (std::vector<std::string>{"base|0123456789abcdef0123456789abcdef|230110",
                                      "all|0123456789abcdef0123456789abcdef|230110"}));
  const WeatherCache c = cache.Get();
  EXPECT_EQ(c.weather_reporttime, "2019-11-07 11:31:05");
  EXPECT_EQ(c.weather_json,
            R"({"adcode":"230110","casts":[{"date":"2019-11-07","daypower":"4","daytemp":"-5",)"
            R"("dayweather":"晴","daywind":"西","nightpower":"5","nighttemp":"-15",)"
            R"("nightweather":"多云","nightwind":"北","week":"4"},{"date":"2019-11-08",)"
            R"("dayweather":"雪"}],"city":"香坊区","humidity":"45","province":"黑龙江",)"
            R"("reporttime":"2019-11-07 11:31:05","temperature":"-12","weather":"晴",)"
            R"("winddirection":"西北","windpower":"\u003c=3"})");
  // The six observation fields come first, then four for the day and four for the night of the
  // first forecast day. The second day appears only in the cached JSON.
  EXPECT_EQ(archive(), "2019-11-07 11:31:05,45,晴,-12,西北,<=3,晴,-5,西,4,多云,-15,北,5\n");

  // The same report time again: nothing new is written.
  EXPECT_FALSE(t.fetchOnce(cache));
  // The unchanged report time is noticed only after asking, so the second fetch costs two requests
  // as well.
  EXPECT_EQ(service.requests().size(), 4u);
  EXPECT_EQ(archive(), "2019-11-07 11:31:05,45,晴,-12,西北,<=3,晴,-5,西,4,多云,-15,北,5\n");

  // An earlier report time is still a different one.
  std::string older = kLive;
  // The new time is as long as the old one, so the rest of the record stays intact.
  older.replace(older.find("11:31:05"), 8, "10:31:05");
  service.setLive({200, FakeWeather::wrap("lives", older)});
  EXPECT_TRUE(t.fetchOnce(cache));
  EXPECT_EQ(cache.Get().weather_reporttime, "2019-11-07 10:31:05");
  const std::string two = archive();
  // The 19 characters after the first newline are the second line's report time, which shows that
  // the line was appended and the first one kept.
  EXPECT_EQ(two.substr(two.find('\n') + 1, 19), "2019-11-07 10:31:05");
}

TEST_F(TqybTest, AFailedObservationLeavesCacheAndArchiveAsTheyWere) {
  Tqyb t = tqyb();
  ASSERT_TRUE(t.fetchOnce(cache));
  const WeatherCache before = cache.Get();
  // The failing answers that carry a full observation use this later report time. With the old one
  // fetchOnce would return false anyway, and the test would pass even if a bad answer were
  // accepted.
  const std::string fresh = [] {
    std::string s = kLive;
    return s.replace(s.find("11:31:05"), 8, "12:31:05");
  }();
  // An answer counts only if the HTTP status, the JSON, the infocode and the first record are all
  // good. The infocode must be a string: the same digits as a JSON number are refused. An empty
  // list, or an entry that isn't an object, gives no observation either.
  const std::vector<FakeWeather::Answer> failures = {
      {200, R"({"status":"0","infocode":"10001","lives":[)" + fresh + "]}"},
      {500, FakeWeather::wrap("lives", fresh)},
      {200, "not json"},
      {200, R"({"infocode":"10000","lives":[]})"},
      {200, R"({"infocode":"10000","lives":["text"]})"},
      {200, R"({"infocode":10000,"lives":[)" + fresh + "]}"},
      // An observation without a report time is no observation.
      {200, FakeWeather::wrap("lives", R"({"weather":"晴","reporttime":""})")},
  };
  for (const auto& answer : failures) {
    SCOPED_TRACE(answer.body);
    service.setLive(answer);
    EXPECT_FALSE(t.fetchOnce(cache));
    EXPECT_EQ(cache.Get().weather_json, before.weather_json);
    EXPECT_EQ(cache.Get().weather_reporttime, before.weather_reporttime);
  }
  const std::string lines = archive();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
  // Both halves are always asked, whatever the first gave.
  EXPECT_EQ(service.requests().size(), 2 + 2 * failures.size());
}

TEST_F(TqybTest, WithoutUsableForecastDaysTheObservationAloneIsArchived) {
  // The cached record tells these cases apart. A failed request adds no "casts" at all, a forecast
  // without that member adds null, and an empty list or a value of the wrong type is copied as it
  // came.
  struct Case {
    FakeWeather::Answer forecast;
    std::string castsJson;  // what the cached record holds under "casts", or "" for nothing
  } cases[] = {
      {{503, ""}, ""},
      {{200, FakeWeather::wrap("forecasts", R"({"city":"香坊区"})")}, R"("casts":null,)"},
      {{200, FakeWeather::wrap("forecasts", R"({"casts":[]})")}, R"("casts":[],)"},
      {{200, FakeWeather::wrap("forecasts", R"({"casts":"none"})")}, R"("casts":"none",)"},
  };
  int minute = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.forecast.body);
    std::string live = kLive;
    // The cache is shared by all cases, so each needs a report time of its own to count as new.
    // The minute also shows which case wrote the last archive line.
    live.replace(live.find("11:31:05"), 8, tovrik::sprintf("11:%02d:05", ++minute));
    service.setLive({200, FakeWeather::wrap("lives", live)});
    service.setForecast(c.forecast);
    Tqyb t = tqyb();
    ASSERT_TRUE(t.fetchOnce(cache));
    const std::string json = cache.Get().weather_json;
    EXPECT_EQ(json.find(R"("casts")") != std::string::npos, !c.castsJson.empty()) << json;
    if (!c.castsJson.empty()) {
      EXPECT_NE(json.find(c.castsJson), std::string::npos) << json;
    }
    const std::string text = archive();
    // The search starts before the final newline and finds the one that ends the previous line.
    // When there is just one line, rfind gives npos, and adding 1 wraps to 0, which takes the
    // whole text.
    const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
    // The line ends after six fields, without commas for the missing forecast.
    EXPECT_EQ(last, tovrik::sprintf("2019-11-07 11:%02d:05,45,晴,-12,西北,<=3\n", minute));
  }
}

// The file follows the clock and not the report: an observation from November 2019 goes into
// tq-2020.csv when it is written ten seconds into 2020.
TEST_F(TqybTest, TheArchiveOfTheYearTheLineIsWrittenIn) {
  Tqyb t = tqyb(localTime(2020, 1, 1, 0, 0, 10));
  EXPECT_EQ(t.GetFilename(), "tq-2020.csv");
  ASSERT_TRUE(t.fetchOnce(cache));
  EXPECT_FALSE(test::fileExists(dir.file("tq-2019.csv")));
  EXPECT_EQ(archive("tq-2020.csv").substr(0, 19), "2019-11-07 11:31:05");
}

TEST_F(TqybTest, MissingMembersAreArchivedAsEmptyFields) {
  service.setLive({200, FakeWeather::wrap("lives", R"({"reporttime":"t1","humidity":45})")});
  service.setForecast({200, FakeWeather::wrap("forecasts", R"({"casts":[{"daytemp":"-5"}]})")});
  Tqyb t = tqyb();
  ASSERT_TRUE(t.fetchOnce(cache));
  // Once there is a forecast day all fourteen fields are written, so the line has 13 commas and
  // the day's temperature stays in eighth place. Humidity came as a number, not a string, and is
  // archived as empty, while the JSON below keeps it.
  EXPECT_EQ(archive(), "t1,,,,,,,-5,,,,,,\n");
  EXPECT_EQ(cache.Get().weather_json,
            R"({"casts":[{"daytemp":"-5"}],"humidity":45,"reporttime":"t1"})");
}

TOVRIK_SUITE_LABELS(TqybService, threads);

TEST(TqybService, ARequestThatNeverCompletesEndsInItsTimeOut) {
  // A service that takes longer than the time-out to answer.
  httplib::Server mute;
  // The answer takes three seconds against a read time-out of one, so the client has to give up
  // first.
  mute.Get("/v3/weather/weatherInfo", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    res.set_content("{}", "application/json");
  });
  // The port is bound before the serving thread starts, so the client has a port to connect to
  // even if that thread is slow to begin.
  const int port = mute.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { mute.listen_after_bind(); });
  TqybSettings s;
  s.host = "http://127.0.0.1:" + std::to_string(port);
  s.token = "k";
  s.readTimeout = std::chrono::seconds(1);
  Tqyb t(s);
  EXPECT_FALSE(t.GetWeather_Live(""));
  while (!mute.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The server must be running by now: httplib's stop() has no effect before that, and join()
  // would then wait forever.
  mute.stop();
  serving.join();
}

TEST(TqybSettings, HostKeyAndCityFromTheConfiguration) {
  IniFile ini;
  ASSERT_FALSE(ini.loadText("[tqyb]\ntoken = 0123456789abcdef0123456789abcdef\n"));
  TqybSettings s = TqybSettingsFrom(ini, "data/");
  EXPECT_EQ(s.host, "https://restapi.amap.com");
  EXPECT_EQ(s.token, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(s.city, "230110");
  EXPECT_EQ(s.dir4Dat, "data/");
  IniFile other;
  ASSERT_FALSE(other.loadText("[tqyb]\nhost = http://10.0.0.5:8080\n"));
  s = TqybSettingsFrom(other, "data/");
  EXPECT_EQ(s.host, "http://10.0.0.5:8080");
  EXPECT_EQ(s.token, "");
  EXPECT_EQ(s.city, "230110");
  IniFile city;
  // Section and key names are matched whatever their case.
  ASSERT_FALSE(city.loadText("[TQYB]\nCity = 230103\n"));
  EXPECT_EQ(TqybSettingsFrom(city, "data/").city, "230103");
  IniFile empty;
  // A city left empty counts as not given and falls back to the default.
  ASSERT_FALSE(empty.loadText("[tqyb]\ncity =\n"));
  EXPECT_EQ(TqybSettingsFrom(empty, "data/").city, "230110");
}

}  // namespace
}  // namespace tovrik
