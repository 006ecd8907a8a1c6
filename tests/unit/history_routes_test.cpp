// The historian's routes served for real: the JSON and CSV answers, the step the span gets,
// the cap on points, the output energy per hour, and the 400s for bad parameters.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/http_mux.h"
#include "services/historian.h"
#include "services/history_handlers.h"
#include "services/httpd.h"
#include "support/checks.h"
#include "support/raw_http.h"
#include "support/served_mux.h"
#include "support/suite_labels.h"
#include "support/tempdir.h"

namespace tovrik {
namespace {

constexpr int64_t kDay0 = 1699920000;  // a UTC midnight

// The result begins with an ampersand, so it has to follow at least one other parameter.
std::string span(int64_t from, int64_t to) {
  return "&from=" + std::to_string(from) + "&to=" + std::to_string(to);
}

TOVRIK_SUITE_LABELS(HistoryRoutes, threads);

// The database is written once for the suite and then only read, while each test gets its own
// historian and server on top of it.
class HistoryRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    HistoryWriter w;
    ASSERT_FALSE(w.open(dir_->file("history.sqlite")));
    std::vector<HistorySample> s;
    // l1_a: 10 up to 88 s, 20 from 92 s to 240 s; l1_b: only in minute 1.
    for (int64_t t = kDay0; t <= kDay0 + 240; t += 4)
      s.push_back({"l1_a", t, t - kDay0 < 90 ? 10 : 20});
    // Three reads, at 60, 80 and 100 s, so minute 0 has no value for this key.
    for (int64_t t = kDay0 + 60; t < kDay0 + 120; t += 20) s.push_back({"l1_b", t, 3});
    // l1_c: one value all day, read every 30 s.
    for (int64_t t = kDay0; t <= kDay0 + 86400; t += 30) s.push_back({"l1_c", t, 7});
    // l1_zsc_nl_kj: 1000 kJ a minute for three hours.
    for (int64_t t = kDay0; t <= kDay0 + 3 * 3600 + 120; t += 4)
      s.push_back({"l1_zsc_nl_kj", t, (t - kDay0) * 1000 / 60});
    // The samples were appended key by key, but the writer is to get them in time order. The
    // stable sort leaves samples of the same second in the order they were added.
    std::stable_sort(s.begin(), s.end(), [](auto& a, auto& b) { return a.t < b.t; });
    ASSERT_FALSE(w.write(s));
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override {
    HistorianSettings settings;
    settings.file = dir_->file("history.sqlite");
    // The clock is fixed at the end of the recorded day. The step depends on how old the span is,
    // so with the real clock these samples would lie far in the past and other levels would be
    // chosen.
    historian = std::make_unique<Historian>(
        settings, [] { return WallTime{} + std::chrono::seconds(kDay0 + 86400); });
    // Set before the route table is built from srv on the next line.
    srv.deps.historian = historian.get();
    served = std::make_unique<test::ServedMux>(srv.routeTable(dir_->path()));
  }
  test::RawReply get(const std::string& target) { return test::rawGet(served->port(), target); }

  static test::TempDir* dir_;
  std::unique_ptr<Historian> historian;
  HttpServer srv;
  // Declared last and so destroyed first: the server is gone before the historian and the route
  // owner it works with.
  std::unique_ptr<test::ServedMux> served;
};
test::TempDir* HistoryRoutes::dir_ = nullptr;

TEST_F(HistoryRoutes, SeriesAsJsonWithUnknownKeysEmpty) {
  // Minute 1 has eight reads of 10 (60 to 88 s) and seven of 20 (92 to 116 s): 220 / 15 = 14.67,
  // given as 14.7. A key without data gets an empty list, not an error.
  auto r = get("/gl/history?keys=l1_a,nope&step=60" + span(kDay0, kDay0 + 119));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, "{\"step\":60,\"series\":{\"l1_a\":[[" + std::to_string(kDay0) +
                        ",10,10,10],[" + std::to_string(kDay0 + 60) +
                        ",10,14.7,20]],\"nope\":[]}}");
}

TEST_F(HistoryRoutes, TheSpanChoosesTheStep) {
  // The spans sit on and just past the limits, so an off-by-one there shows. The data covers only
  // four minutes, which does not matter: the step follows from the span asked for.
  struct Case {
    int64_t from, to;
    int64_t step;
  } cases[] = {
      {kDay0, kDay0 + 3600, 0},              // two hours or less: raw
      {kDay0, kDay0 + 7201, 60},             // three days or less: minutes
      {kDay0, kDay0 + 3 * 86400 + 1, 3600},  // beyond: hours
  };
  for (const Case& c : cases) {
    auto r = get("/gl/history?keys=l1_a" + span(c.from, c.to));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(nlohmann::json::parse(r.body)["step"], c.step) << c.to - c.from;
  }
}

TEST_F(HistoryRoutes, AStepTooFineForTheSpanIsMadeCoarser) {
  auto r = get("/gl/history?keys=l1_c&step=1" + span(kDay0, kDay0 + 86400));
  ASSERT_EQ(r.status, 200) << r.body;
  auto doc = nlohmann::json::parse(r.body);
  // With 43 s the day would take over 2000 buckets (86400 / 43 = 2009), with 44 s it takes about
  // 1964. The day's start is not a multiple of 44, so the first bucket begins 20 s before it and
  // the second 24 s after it.
  EXPECT_EQ(doc["step"], 44);
  const auto& points = doc["series"]["l1_c"];
  EXPECT_LE(points.size(), 2000u);
  // The key is read every 30 s, so no bucket of 44 s is without a value and the count stays close
  // to the cap.
  EXPECT_GE(points.size(), 1900u);
  // Buckets begin at multiples of the step.
  EXPECT_EQ(points[1],
            nlohmann::json::parse("[" + std::to_string(kDay0 / 44 * 44 + 44) + ",7,7,7]"));
}

TEST_F(HistoryRoutes, CsvHasAColumnPerKeyAndAggregate) {
  auto r = get("/gl/history?keys=l1_a,l1_b&step=60&format=csv" + span(kDay0, kDay0 + 119));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "text/csv; charset=utf-8");
  // Times are rendered with the server's own function, so the expected text fits whatever time
  // zone the test runs in.
  auto at = [](int64_t t) { return dateTimeText(WallTime{} + std::chrono::seconds(t)); };
  EXPECT_EQ(r.body, "时间,l1_a_min,l1_a_avg,l1_a_max,l1_b_min,l1_b_avg,l1_b_max\r\n" + at(kDay0) +
                        ",10,10,10,,,\r\n" + at(kDay0 + 60) + ",10,14.7,20,3,3,3\r\n");
}

TEST_F(HistoryRoutes, EnergyPerHourFromTheTotal) {
  // The span ends one second before the hour, as the end itself is included; otherwise a third
  // period would begin.
  auto r = get("/gl/energy?gl=l1&by=hour" + span(kDay0 + 3600, kDay0 + 3 * 3600 - 1));
  ASSERT_EQ(r.status, 200) << r.body;
  auto doc = nlohmann::json::parse(r.body);
  EXPECT_EQ(doc["unit"], "kJ");
  ASSERT_EQ(doc["energy"].size(), 2u) << r.body;
  // Periods start at local hours; where the local offset is whole hours they are these.
  EXPECT_EQ(doc["energy"][0][1], 60000) << r.body;
  // The total grows by 1000 a minute, hence 60000 in an hour.
  EXPECT_EQ(doc["energy"][1][1], 60000) << r.body;
}

TEST_F(HistoryRoutes, EnergyAsCsvHasTheSamePeriods) {
  // Starts two hours before the first read of the total, so that periods without a known growth
  // are part of the answer.
  const std::string q = "/gl/energy?gl=l1&by=hour" + span(kDay0 - 2 * 3600, kDay0 + 3 * 3600 - 1);
  auto json = nlohmann::json::parse(get(q).body);
  auto r = get(q + "&format=csv");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "text/csv; charset=utf-8");
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"energy-l1-hour.csv\"");
  // Before the total was first recorded the growth is unknown: an empty cell, as null in JSON.
  std::string expected = "时间,输出能量(kJ)\r\n";
  // The expected rows are built from the JSON answer, so both formats must agree on periods and
  // values whatever the local time zone.
  for (const auto& p : json["energy"]) {
    expected += dateTimeText(WallTime{} + std::chrono::seconds(p[0].get<int64_t>())) + ',' +
                (p[1].is_null() ? std::string() : std::to_string(p[1].get<int64_t>())) + "\r\n";
  }
  EXPECT_EQ(r.body, expected);
  EXPECT_NE(r.body.find(",60000\r\n"), std::string::npos) << r.body;
  // A comma directly before the line end is an empty last cell; together with the line above this
  // makes sure that both kinds of row occurred in the comparison.
  EXPECT_NE(r.body.find(",\r\n"), std::string::npos) << r.body;
  EXPECT_EQ(get(q + "&format=xml").status, 400);
}

TEST_F(HistoryRoutes, BadParametersAre400WithTheReason) {
  // A valid span for the cases that test another parameter, so the reason returned can only
  // concern that one.
  const std::string ok = span(kDay0, kDay0 + 60);
  // The replies are compared in full, so the wording is part of the contract. In the last case
  // 99999999 s makes about 27777 hours, far over the 2000 allowed.
  struct Case {
    std::string target, reason;
  } cases[] = {
      {"/gl/history?from=1&to=2", "参数错误: 缺少keys"},
      {"/gl/history?keys=l1_a", "参数错误: from和to应为unix秒数"},
      {"/gl/history?keys=l1_a&from=x&to=2", "参数错误: from和to应为unix秒数"},
      {"/gl/history?keys=l1_a&from=-5&to=2", "参数错误: from和to应为unix秒数"},
      {"/gl/history?keys=l1_a&from=9&to=2", "参数错误: from不能晚于to"},
      {"/gl/history?keys=l1_a&step=0" + ok, "参数错误: step应为正整数秒数"},
      {"/gl/history?keys=l1_a&step=1.5" + ok, "参数错误: step应为正整数秒数"},
      {"/gl/history?keys=l1_a&format=xml" + ok, "参数错误: format应为json或csv"},
      {"/gl/energy?gl=x1" + ok, "锅炉代码错误：x1"},
      {"/gl/energy?gl=l1&by=week" + ok, "参数错误: by应为hour、day或month"},
      {"/gl/energy?gl=l1&by=hour&from=0&to=99999999", "参数错误: 时段最多2000个"},
  };
  for (const Case& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, 400) << c.target;
    EXPECT_EQ(r.body, c.reason) << c.target;
  }
  std::string many = "/gl/history?keys=";
  // Sixty-five keys are refused. The trailing comma is harmless to the query, as the span that
  // follows begins with an ampersand.
  for (int i = 0; i < 65; ++i) many += "k" + std::to_string(i) + ",";
  EXPECT_EQ(get(many + ok).status, 400);
}

TEST_F(HistoryRoutes, WithoutAHistorian503) {
  // The fixture's server is already running with a historian, so a second one is built from the
  // changed settings and asked on its own port.
  srv.deps.historian = nullptr;
  test::ServedMux bare(srv.routeTable(dir_->path()));
  auto r = test::rawGet(bare.port(), "/gl/history?keys=l1_a" + span(kDay0, kDay0 + 60));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "历史数据未启用");
}

}  // namespace
}  // namespace tovrik
