// Output energy: integration steps over a steered clock, the store and a real redis-server
// receiving power, total and the system total, the reload of the energy file and the saver.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/config.h"
#include "plant/gl.h"
#include "plant/redis_publish.h"
#include "plant/rtd.h"
#include "platform/redis_client.h"
#include "platform/task_table.h"
#include "support/checks.h"
#include "support/fd_capture.h"
#include "support/redis_server.h"
#include "support/suite_labels.h"
#include "support/tempdir.h"

namespace tovrik {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using test::readFile;
using test::TempDir;

// 2024-03-01T10:00:00+08:00
const WallTime kT0 = sys_days{std::chrono::year{2024} / 3 / 1} + 2h;

TOVRIK_SUITE_LABELS(Energy, threads);

class Energy : public ::testing::Test {
 protected:
  void SetUp() override { now_ = kT0; }

  // A boiler keeps its energy file in the test's directory.
  GlDeps inDir() const { return {.dir4Dat = dir_.path()}; }

  NowFn clock() {
    return [this] { return now_; };
  }
  static void setInputs(Rtd& store, const std::string& code, std::optional<RtdValue> flow,
                        std::optional<RtdValue> supply, std::optional<RtdValue> back) {
    if (flow) store.Set(code + "_gls_ll", *flow);
    if (supply) store.Set(code + "_glgs_wd", *supply);
    if (back) store.Set(code + "_glhs_wd", *back);
  }
  std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    std::string text = readFile(path), line;
    for (char c : text) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    if (!line.empty()) out.push_back(line + "<no line feed>");
    return out;
  }

  test::ScopedTz tz_{"CST-8"};
  TempDir dir_;
  WallTime now_;
};

// ---- integration -----------------------------------------------------------------------

struct StepCase {
  const char* name;
  std::optional<RtdValue> flow, supply, back;  // in tenths; nullopt: absent
  WallClock::duration elapsed;
  double kjBefore;
  RtdValue power;  // l1_sc_gl as stored
  int64_t stepKj;
  double kjAfter;
  int64_t gj;  // l1_sc_nl
};

TEST_F(Energy, StepIntegratesPowerOverTheElapsedTime) {
  const StepCase cases[] = {
      // 100 t/h, 85.0 -> 65.0 degC: 100 x 1.163 x 20 = 2326 kW, for a minute.
      {"one minute", int32_t{1000}, int32_t{850}, int32_t{650}, 60s, 0, int64_t{2326}, 139560,
       139560, 0},
      // 10 t/h, 10 K: 116.3 kW; fractions of seconds count, results truncate toward zero.
      {"fraction of a second", int32_t{100}, int32_t{700}, int32_t{600}, 1500ms, 0.5, int64_t{116},
       174, 174.95, 0},
      // The total in GJ, truncated, goes with every step.
      {"total in GJ", int32_t{1000}, int32_t{850}, int32_t{650}, 1s, 2'999'997'674.0, int64_t{2326},
       2326, 3'000'000'000.0, 3000},
      // Return above supply: negative power takes energy off the total.
      {"negative power", int32_t{500}, int32_t{600}, int32_t{700}, 10s, 10'000, int64_t{-581},
       -5815, 4185, 0},
      // Wider integers from another writer are still integers.
      {"64-bit inputs", int64_t{1000}, int64_t{850}, int32_t{650}, 60s, 0, int64_t{2326}, 139560,
       139560, 0},
      {"no flow", std::nullopt, int32_t{850}, int32_t{650}, 60s, 42, int32_t{0}, 0, 42, -1},
      {"flow disconnected", std::string("-X-"), int32_t{850}, int32_t{650}, 60s, 42, int32_t{0}, 0,
       42, -1},
      {"no supply temperature", int32_t{1000}, std::nullopt, int32_t{650}, 60s, 42, int32_t{0}, 0,
       42, -1},
      {"return temperature not a number", int32_t{1000}, int32_t{850}, true, 60s, 42, int32_t{0}, 0,
       42, -1},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rtd store;
    setInputs(store, "l1", c.flow, c.supply, c.back);
    GuoLu gl(1, inDir());
    gl.config().SetCode("l1");
    gl.energy().Seed(c.kjBefore, kT0);
    now_ = kT0 + c.elapsed;

    EXPECT_EQ(gl.Calc_zsc_nl(store, nullptr, clock()), c.stepKj);
    EXPECT_NEAR(gl.ZscnlNow().kj, c.kjAfter, 1e-6);
    // Whether or not an input was there, the next step starts from now.
    EXPECT_EQ(gl.ZscnlNow().time, now_);
    EXPECT_EQ(store.Get("l1_sc_gl"), c.power);
    if (c.gj < 0) {
      // A missing input touches nothing but the power.
      EXPECT_FALSE(store.Get("l1_sc_nl"));
      EXPECT_FALSE(store.Get("xt_zsc_nl_kj"));
    } else {
      EXPECT_EQ(store.Get("l1_sc_nl"), RtdValue(c.gj));
      // No Redis: the system total reads 0.
      EXPECT_EQ(store.Get("xt_zsc_nl_kj"), RtdValue(int64_t{0}));
    }
  }
}

TEST_F(Energy, AGapWithoutInputsIsNotIntegrated) {
  Rtd store;
  GuoLu gl(2, inDir());
  gl.config().SetCode("l2");
  gl.energy().Seed(0, kT0);
  setInputs(store, "l2", int32_t{1000}, int32_t{850}, int32_t{650});  // 2326 kW
  now_ = kT0 + 10s;
  EXPECT_EQ(gl.Calc_zsc_nl(store, nullptr, clock()), 23260);

  store.Set("l2_glhs_wd", std::string("-X-"));
  now_ += 600s;
  EXPECT_EQ(gl.Calc_zsc_nl(store, nullptr, clock()), 0);
  EXPECT_EQ(store.Get("l2_sc_gl"), RtdValue(int32_t{0}));

  // Back again: only the 20 s since the failed step count, not the ten minutes before.
  store.Set("l2_glhs_wd", int32_t{650});
  now_ += 20s;
  EXPECT_EQ(gl.Calc_zsc_nl(store, nullptr, clock()), 46520);
  EXPECT_NEAR(gl.ZscnlNow().kj, 69780, 1e-6);
  EXPECT_EQ(store.Get("l2_sc_gl"), RtdValue(int64_t{2326}));
}

TEST_F(Energy, AClockSetBackAddsNothingAndTakesNothingAway) {
  Rtd store;
  GuoLu gl(1, inDir());
  gl.config().SetCode("l1");
  gl.energy().Seed(500, kT0);
  setInputs(store, "l1", int32_t{1000}, int32_t{850}, int32_t{650});
  now_ = kT0 - 1h;
  EXPECT_EQ(gl.Calc_zsc_nl(store, nullptr, clock()), 0);
  EXPECT_EQ(gl.ZscnlNow().kj, 500);
  EXPECT_EQ(gl.ZscnlNow().time, now_);
  now_ += 2s;
  EXPECT_EQ(gl.Calc_zsc_nl(store, nullptr, clock()), 4652);
}

TEST_F(Energy, RedisGetsPowerAndTotalForAMinuteAndTheSystemTotalByIncrement) {
  test::RedisServer server;
  auto client = std::make_shared<RedisClient>(server.addr(), 0, "");
  RedisPublisher redis([client] { return client; });
  server.run({"SET", "xt_zsc_nl_kj", "1000"});

  Rtd store;
  PlantEnergyTotal plant;  // the boilers' shared total
  GlDeps shared = inDir();
  shared.plantEnergy = &plant;
  GuoLu l1(1, shared), l2(2, shared), l3(3, shared);
  l1.config().SetCode("l1");
  l2.config().SetCode("l2");
  l3.config().SetCode("l3");
  for (GuoLu* gl : {&l2, &l3}) gl->energy().Seed(0, kT0);
  setInputs(store, "l1", int32_t{1000}, int32_t{850}, int32_t{650});  // 2326 kW
  setInputs(store, "l2", int32_t{500}, int32_t{600}, int32_t{700});   // -581.5 kW
  l1.energy().Seed(5'000'000, kT0);
  now_ = kT0 + 60s;

  EXPECT_EQ(l1.Calc_zsc_nl(store, &redis, clock()), 139560);
  EXPECT_EQ(store.Get("xt_zsc_nl_kj"), RtdValue(int64_t{1000 + 139560}));
  EXPECT_EQ(l2.Calc_zsc_nl(store, &redis, clock()), -34890);
  EXPECT_EQ(server.run({"GET", "xt_zsc_nl_kj"}), "105670");
  EXPECT_EQ(store.Get("xt_zsc_nl_kj"), RtdValue(int64_t{105670}));
  EXPECT_EQ(l2.ZscnlNow().xt, 105670);
  EXPECT_EQ(l1.ZscnlNow().xt, 105670) << "one plant total for all boilers";

  EXPECT_EQ(server.run({"GET", "l1_sc_gl"}), "2326");
  EXPECT_EQ(server.run({"GET", "l1_sc_nl"}), "5");
  EXPECT_EQ(server.run({"GET", "l2_sc_gl"}), "-581");
  for (const char* key : {"l1_sc_gl", "l1_sc_nl", "l2_sc_gl", "l2_sc_nl"}) {
    int ttl = std::stoi(server.run({"TTL", key}));
    EXPECT_GT(ttl, 0) << key;
    EXPECT_LE(ttl, 60) << key;
  }
  EXPECT_EQ(server.run({"TTL", "xt_zsc_nl_kj"}), "-1");

  // A missing input sends nothing: no power, no total, no increment.
  EXPECT_EQ(l3.Calc_zsc_nl(store, &redis, clock()), 0);
  EXPECT_EQ(server.run({"EXISTS", "l3_sc_gl"}), "0");
  EXPECT_EQ(server.run({"EXISTS", "l3_sc_nl"}), "0");
  EXPECT_EQ(server.run({"GET", "xt_zsc_nl_kj"}), "105670");
  EXPECT_EQ(store.Get("xt_zsc_nl_kj"), RtdValue(int64_t{105670}));

  // Redis gone: the boiler keeps integrating, the system total reads 0.
  server.stop();
  now_ += 60s;
  EXPECT_EQ(l1.Calc_zsc_nl(store, &redis, clock()), 139560);
  EXPECT_NEAR(l1.ZscnlNow().kj, 5'279'120, 1e-6);
  EXPECT_EQ(store.Get("l1_sc_nl"), RtdValue(int64_t{5}));
  EXPECT_EQ(store.Get("xt_zsc_nl_kj"), RtdValue(int64_t{0}));
  EXPECT_EQ(l1.ZscnlNow().xt, 0);
}

// ---- the energy file -------------------------------------------------------------------

TEST_F(Energy, ReloadTakesTheLargestTotalAndStartsIntegratingFromNow) {
  GuoLu gl(1, inDir());
  gl.config().SetCode("l1");
  const std::string path = dir_.write("l1-zscnl.csv",
                                      "2019-11-07T12:00:00+08:00,5000.0,100\n"
                                      "garbage\n"
                                      "2019-11-08T12:00:00+08:00,9000.5,200,InitedWhenStart\n"
                                      "not-a-time,9000.5,300\n"  // equal: the first one stays
                                      "2019-11-06T12:00:00+08:00,7000.0,50\n"
                                      "\n"
                                      "2019-11-09T00:00:00Z,12abc,1\n"
                                      "2019-11-09T00:00:00Z,inf,1\n"
                                      "2019-11-09T00:00:00Z,1e999,1\n"
                                      ",\r\n"
                                      "2019-11-10T00:00:00Z,8000.0,400\n");
  GuoLu::ZscnlReading before = gl.ZscnlNow();
  std::string console = test::captureOutput(1, [&] { gl.InitLoadZscnl(clock()); });
  const int64_t xt = before.xt;

  EXPECT_EQ(gl.ZscnlNow().kj, 9000.5);
  EXPECT_EQ(gl.ZscnlNow().time, kT0);
  EXPECT_EQ(console, "Init.Zscnl= " + path +
                         "\n"
                         "user@example.com=: [garbage]\n"
                         "zsc_nl_time Inited: 2024-03-01T10:00:00+08:00 9000.5 " +
                         std::to_string(xt) + "\n");
  std::vector<std::string> got = lines(path);
  ASSERT_EQ(got.size(), 12u);
  EXPECT_EQ(got.back(),
            "2024-03-01T10:00:00+08:00,9000.5," + std::to_string(xt) + ",InitedWhenStart");

  // The first step integrates from the start, not from the file's last time.
  Rtd store;
  setInputs(store, "l1", int32_t{1000}, int32_t{850}, int32_t{650});
  now_ = kT0 + 10s;
  EXPECT_EQ(gl.Calc_zsc_nl(store, nullptr, clock()), 23260);
  EXPECT_NEAR(gl.ZscnlNow().kj, 32260.5, 1e-6);
}

TEST_F(Energy, ReloadReportsTimesBeforeTheCheckDate) {
  struct Case {
    const char* file;
    double kj;
    const char* line;
  } cases[] = {
      // Only unparsable times: the total loads, the time is the zero time.
      {"yesterday,123.5\nsoon,100\n", 123.5,
       "zsc_nl_time Init: 1970-01-01T08:00:00+08:00 2019-10-10T00:00:00Z\n"},
      {"2019-10-09T23:59:59Z,77.0,0\n", 77,
       "zsc_nl_time Init: 2019-10-10T07:59:59+08:00 2019-10-10T00:00:00Z\n"},
      // No record raises the total: the zero time again.
      {"2020-01-01T00:00:00Z,0.0,0\n2020-01-01T00:00:00Z,-5.0,0\n", 0,
       "zsc_nl_time Init: 1970-01-01T08:00:00+08:00 2019-10-10T00:00:00Z\n"},
      {"2019-10-10T00:00:00Z,1.0,0\n", 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    GuoLu gl(3, inDir());
    gl.config().SetCode("l3");
    dir_.write("l3-zscnl.csv", c.file);
    std::string console = test::captureOutput(1, [&] { gl.InitLoadZscnl(clock()); });
    EXPECT_EQ(gl.ZscnlNow().kj, c.kj);
    EXPECT_EQ(gl.ZscnlNow().time, kT0);
    if (c.line)
      EXPECT_NE(console.find(c.line), std::string::npos) << console;
    else
      EXPECT_EQ(console.find("zsc_nl_time Init:"), std::string::npos) << console;
  }
}

TEST_F(Energy, ReloadStartsItsRecordOnAFreshLineAfterATornOne) {
  GuoLu gl(1, inDir());
  gl.config().SetCode("l1");
  const std::string path = dir_.write("l1-zscnl.csv", "2024-02-01T00:00:00Z,600.0,0\n2024-02");
  test::captureOutput(1, [&] { gl.InitLoadZscnl(clock()); });
  std::vector<std::string> got = lines(path);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], "2024-02");
  EXPECT_EQ(got[2], "2024-03-01T10:00:00+08:00,600.0," + std::to_string(gl.ZscnlNow().xt) +
                        ",InitedWhenStart");
}

TEST_F(Energy, NoFileMeansAZeroTotalAndNoRecord) {
  GuoLu gl(1, inDir());
  gl.config().SetCode("l1");
  gl.energy().Seed(0, kT0 - 24h);
  const std::string path = dir_.file("l1-zscnl.csv");
  const int64_t xt = gl.ZscnlNow().xt;
  std::string console = test::captureOutput(1, [&] { gl.InitLoadZscnl(clock()); });
  EXPECT_EQ(console, "读取总输出能量失败，文件不存在 " + path +
                         "\n"
                         "zsc_nl_time Inited: l1 2024-03-01T10:00:00+08:00 0 " +
                         std::to_string(xt) + "\n");
  EXPECT_EQ(gl.ZscnlNow().kj, 0);
  EXPECT_EQ(gl.ZscnlNow().time, kT0);
  EXPECT_FALSE(test::fileExists(path));

  // Any other reason is shown before the same lines.
  gl.deps.dir4Dat = dir_.write("plain-file", "");
  const std::string blocked = gl.ZscnlFile();
  console = test::captureOutput(1, [&] { gl.InitLoadZscnl(clock()); });
  EXPECT_EQ(console.rfind(blocked + " 读取文件错误： open " + blocked + ": not a directory\n" +
                              "读取总输出能量失败，文件不存在 " + blocked + "\n",
                          0),
            0u)
      << console;
}

TEST_F(Energy, SaverAppendsAConsistentRecordEveryPeriod) {
  GuoLu gl(1, inDir());
  gl.config().SetCode("l1");
  gl.energy().Seed(1234.56, kT0);
  const std::string path = gl.ZscnlFile();
  const int64_t xt = gl.ZscnlNow().xt;
  constexpr auto kPeriod = 1s;

  const WallTime started = WallClock::now();
  TaskTable tasks;  // stops the saver before the boiler goes
  std::string console = test::captureOutput(1, [&] { gl.StartSaveZscnl(tasks, kPeriod); });
  EXPECT_EQ(console, "start SaveZscnl:  " + path + "\n");

  auto waitForLines = [&](size_t n) {
    return test::waitFor([&] { return lines(path).size() >= n; });
  };
  ASSERT_TRUE(waitForLines(1));
  // The first record came one period after the start, not at once. Its time is the file's
  // while it holds that one record (time stamps of the file system may lag by a tick).
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  if (lines(path).size() == 1) {
    WallTime written = WallTime{} + std::chrono::seconds(st.st_mtim.tv_sec) +
                       std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    EXPECT_GE(written, started + kPeriod - 20ms);
  }

  // A step taken meanwhile shows in the next record as a whole.
  Rtd store;
  now_ = kT0 + 1h;
  gl.Calc_zsc_nl(store, nullptr, clock());
  ASSERT_TRUE(waitForLines(3));
  std::vector<std::string> got = lines(path);
  const std::string old = "2024-03-01T10:00:00+08:00,1234.6," + std::to_string(xt);
  const std::string moved = "2024-03-01T11:00:00+08:00,1234.6," + std::to_string(xt);
  EXPECT_EQ(got[0], old);
  for (const std::string& line : got) EXPECT_TRUE(line == old || line == moved) << line;
  EXPECT_EQ(got.back(), moved);
}

TEST_F(Energy, ASaverStoppedWritesTheTotalIntegratedSinceItsLastRecord) {
  GuoLu gl(1, inDir());
  gl.config().SetCode("l1");
  gl.energy().Seed(1234.56, kT0);
  const std::string path = gl.ZscnlFile();
  int64_t xt = 0;
  {
    TaskTable tasks;
    test::captureOutput(1, [&] { gl.StartSaveZscnl(tasks, 1h); });
    Rtd store;
    setInputs(store, "l1", int32_t{1000}, int32_t{850}, int32_t{650});  // 2326 kW
    now_ = kT0 + 10s;
    ASSERT_EQ(gl.Calc_zsc_nl(store, nullptr, clock()), 23260);
    xt = gl.ZscnlNow().xt;
    EXPECT_FALSE(test::fileExists(path));  // no period has passed
    tasks.requestStop();
  }  // the table waits for the saver
  EXPECT_EQ(lines(path),
            std::vector<std::string>{"2024-03-01T10:00:10+08:00,24494.6," + std::to_string(xt)});
}

}  // namespace
}  // namespace tovrik
