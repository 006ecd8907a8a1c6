// The data and control routes served for real on a loopback port: the live-data dump,
// inverter commands reaching a board played on a pty and leaving journal records, the raw
// bus command, the access rule of both control routes (a client bound to 127.0.0.2 is
// foreign) and the weather cache.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bus/frame.h"
#include "bus/tx485.h"
#include "plant/bpqkz_log.h"
#include "plant/gl.h"
#include "plant/redis_publish.h"
#include "plant/rtd.h"
#include "platform/logs.h"
#include "platform/redis_client.h"
#include "platform/text.h"
#include "services/httpd.h"
#include "services/httpd_handlers.h"
#include "services/plant_alarms.h"
#include "services/service_counters.h"
#include "services/tqyb.h"
#include "support/debug_log.h"
#include "support/error_log_capture.h"
#include "support/played_board.h"
#include "support/ports.h"
#include "support/pty.h"
#include "support/raw_http.h"
#include "support/redis_server.h"
#include "support/suite_labels.h"
#include "support/tempdir.h"

namespace tovrik {
namespace {

using namespace std::chrono_literals;
using test::Bytes;

using test::PlayedBoard;

// The board's answer to an inverter command (6 bytes): its address, "OK"; a raw command of
// another length gets none unless the test says otherwise.
std::optional<Bytes> okToCommands(const Bytes& req) {
  return req.size() == 6 ? PlayedBoard::okReply(req) : std::nullopt;
}

TOVRIK_SUITE_LABELS(HttpHandlers, threads);

// The controller's HTTP service on a free loopback port with one boiler, l1, whose
// inverters "1" (set frequency 0x30, limit registers 01:48 and 02:49) and "xhb1" (0x31, no
// limit registers) answer through the link on a pty; Redis is a private redis-server.
class HttpHandlers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_ = new Suite();
    Suite& s = *s_;
    s.filePl = s.data.file("pl.csv");
    s.savedTxPath = logTx.filepath();
    logTx.setFilepath(s.data.file("tx.log"));
    s.client = std::make_shared<RedisClient>(s.redis.addr(), 0, "");

    // Raw commands may have any length: a request is what arrives in one burst.
    s.board = std::make_unique<PlayedBoard>(s.serial.add("COM7"), okToCommands,
                                            PlayedBoard::Framing::burst());
    s.link.setComName("COM7");

    IniFile ini;
    ASSERT_FALSE(
        ini.loadText("[kzb:1]\nbpqFc = 1:40-30-0148-0249,xhb1:41-31--\n[http]\nauth = 10.0.1.\n"));
    GlDeps deps;
    deps.link = &s.link;
    deps.pollLink = &s.link.polling();
    deps.store = &s.store;
    deps.redis = &s.publisher;
    deps.changed = &s.changed;
    deps.txLog = &logTx;
    deps.journal = [](const std::string& gldm, const std::string& sbdm,
                      const std::vector<std::string>& infos) {
      return save_bpqkz_log(s_->filePl, WallClock::now(), gldm, sbdm, infos);
    };
    deps.boilers = &s.boilers;
    deps.alarms = &s.alarms;
    auto gl = std::make_unique<GuoLu>(1, deps);
    // Every start or stop is a second apart, so the rate limit of the inverters never
    // decides what the board receives here.
    gl->deps.now = [t = std::make_shared<std::atomic<int64_t>>(0)] {
      return systemNow() + std::chrono::seconds(2 * ++*t);
    };
    gl->Init(ini);
    s.boilers.push_back(std::move(gl));
    s.store.Set("l1_yx_ztw", int32_t{0});

    s.port = test::freePort();
    // The routes are handed the store the boiler keeps its values in and the link it sends on.
    s.http.deps = HttpDeps{.boilers = &s.boilers,
                           .store = &s.store,
                           .link = &s.link,
                           .alarms = &s.alarms,
                           .weather = &s.weather,
                           .counters = &s.counters};
    s.http.addr = "127.0.0.1:" + std::to_string(s.port);
    s.http.ctx = "/gl";
    s.http.home = s.data.path();
    Error err = s.http.Listen(ini);
    ASSERT_FALSE(err) << err.text();
    s.server = std::thread([&s] { s.http.Serve(); });
  }

  static void TearDownTestSuite() {
    s_->http.Stop();
    if (s_->server.joinable()) s_->server.join();
    s_->board.reset();
    s_->link.Close();
    logTx.setFilepath(s_->savedTxPath);
    delete s_;
    s_ = nullptr;
  }

  void SetUp() override {
    board().clear();
    board().setAnswer(okToCommands);
    journalMark_ = test::readFile(s_->filePl).size();
  }

  static PlayedBoard& board() { return *s_->board; }
  static GuoLu& l1() { return *s_->boilers.front(); }
  static httplib::Client client() {
    httplib::Client c("127.0.0.1", s_->port);
    c.set_read_timeout(30, 0);
    return c;
  }
  static std::string debugText() { return s_->debug.text(); }

  // Journal records appended since the test began, each checked for its time field and
  // returned without it.
  std::vector<std::string> newRecords() {
    static const std::regex timed(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},(.*)$)");
    std::vector<std::string> out;
    std::istringstream in(test::readFile(s_->filePl).substr(journalMark_));
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      if (!std::regex_match(line, m, timed)) {
        ADD_FAILURE() << "malformed journal line: " << line;
        continue;
      }
      out.push_back(m[1].str());
    }
    return out;
  }

  struct Suite {
    test::ScopedDebugLog debug{test::ScopedDebugLog::kCapture};
    test::TempDir data;
    test::SerialDir serial;
    test::RedisServer redis;
    std::unique_ptr<PlayedBoard> board;
    std::string filePl;
    Tx485Server link;
    Rtd store;
    std::shared_ptr<RedisClient> client;
    RedisPublisher publisher{[this] { return client; }};
    ChangedPlMap changed;
    PlantAlarms alarms;
    BoilerList boilers;
    WeatherStore weather;
    ServiceCounters counters;
    HttpServer http;
    std::thread server;
    int port = 0;
    std::string savedTxPath;
  };
  static inline Suite* s_ = nullptr;

 private:
  size_t journalMark_ = 0;
};

// ---- live data ---------------------------------------------------------------------------

TEST_F(HttpHandlers, BothDataRoutesServeTheStoreDump) {
  s_->store.Set("com", std::string("COM7"));
  s_->store.Set("zz_note", std::string("a<b&c 锅炉"));
  s_->store.Set("l1_1_runing", true);
  auto cli = client();
  auto rtd = cli.Get("/gl/rtd");
  auto settings = cli.Get("/gl/gl_settings");
  ASSERT_TRUE(rtd && settings);
  EXPECT_EQ(rtd->status, 200);
  EXPECT_EQ(rtd->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(rtd->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(rtd->body, s_->store.StringJson());
  EXPECT_NE(rtd->body.find(R"("zz_note":"a\u003cb\u0026c 锅炉")"), std::string::npos);
  EXPECT_NE(rtd->body.find(R"("l1_1_runing":true)"), std::string::npos);
  EXPECT_EQ(settings->status, 200);
  EXPECT_EQ(settings->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(settings->body, rtd->body);

  // A write shows in the next reply.
  s_->store.Set("zz_note", int32_t{7});
  auto again = cli.Get("/gl/rtd");
  ASSERT_TRUE(again);
  EXPECT_NE(again->body.find(R"("zz_note":7)"), std::string::npos);
}

// ---- inverter control --------------------------------------------------------------------

TEST_F(HttpHandlers, InverterCommandsAnswerActAndJournal) {
  struct Case {
    std::string query;
    int status;
    std::string body;
    std::vector<std::string> records;
    std::vector<Bytes> frames;  // what the board receives
  };
  const std::vector<Case> cases = {
      {"gl=l1&sb=1&dz=qd", 200, "starting l1 1\nok", {"l1,1,start"}, {startStopFrame(1, 0x80)}},
      {"gl=l1&sb=xhb1&dz=tz", 200, "stoping l1 xhb1\n", {"l1,xhb1,stop"}, {startStopFrame(1, 0)}},
      {"gl=l1&sb=1&dz=chg&sdpln=35&sxpln=50",
       200,
       "sdpl 35\nsxpl 50\n",
       {"l1,1,sdpl,35", "l1,1,sxpl,50"},
       {setFrequencyFrame(1, 0x30, 35), limitWriteFrame(1, 0x01, 0x48, 5)}},
      {"gl=l1&sb=1&dz=chg&xxpln=20",
       200,
       "xxpl 20\n",
       {"l1,1,xxpl,20"},
       {limitWriteFrame(1, 0x02, 0x49, 2)}},
      // Values no setting can take are refused like values that are no number, with nothing
      // sent or journalled. A set frequency above 50.00 Hz travels as 5000, is kept as 5000
      // and the reply ends saying so (before a failure's text when one ends it).
      {"gl=l1&sb=1&dz=chg&sdpln=-5", 400, "频率值错误", {}, {}},
      {"gl=l1&sb=1&dz=chg&sxpln=5120", 400, "频率值错误", {}, {}},
      {"gl=l1&sb=1&dz=chg&xxpln=2560", 400, "频率值错误", {}, {}},
      {"gl=l1&sb=1&dz=chg&xxpln=-10", 400, "频率值错误", {}, {}},
      {"gl=l1&sb=1&dz=chg&sdpln=35&xxpln=2560&sxpln=50",
       200,
       "sdpl 35\n频率值错误",
       {"l1,1,sdpl,35"},
       {setFrequencyFrame(1, 0x30, 35)}},
      {"gl=l1&sb=1&dz=chg&sdpln=6000",
       200,
       "sdpl 6000\n频率已限制为5000",
       {"l1,1,sdpl,5000"},
       {test::frame({1, 0x30, 0x88, 0x13})}},
      {"gl=l1&sb=1&dz=chg&sdpln=2147483647&xxpln=20",
       200,
       "sdpl 2147483647\nxxpl 20\n频率已限制为5000",
       {"l1,1,sdpl,5000", "l1,1,xxpl,20"},
       {test::frame({1, 0x30, 0x88, 0x13}), limitWriteFrame(1, 0x02, 0x49, 2)}},
      {"gl=l1&sb=xhb1&dz=chg&sxpln=40&sdpln=5001",
       200,
       "sdpl 5001\nsxpl 40\n频率已限制为5000\nTxErr:未配置频率限值寄存器",
       {"l1,xhb1,sdpl,5000", "l1,xhb1,sxpl,40"},
       {test::frame({1, 0x31, 0x88, 0x13})}},
      // Applied in the order set frequency, lower limit, upper limit; a bad value after a
      // written line keeps the status 200 and ends the request there.
      {"gl=l1&sb=1&dz=chg&sxpln=60&xxpln=fast&sdpln=%2B0036",
       200,
       "sdpl 36\n频率值错误",
       {"l1,1,sdpl,36"},
       {setFrequencyFrame(1, 0x30, 36)}},
      {"gl=l1&sb=1&dz=chg&xxpln=fast&sxpln=60", 400, "频率值错误", {}, {}},
      {"gl=l1&sb=1&dz=chg&sdpln=2147483648", 400, "频率值错误", {}, {}},
      {"gl=l1&sb=1&dz=chg&sdpln=", 200, "", {}, {}},
      {"gl=l1&sb=1&dz=chg", 200, "", {}, {}},
      {"gl=l1&sb=1&dz=xyz", 200, "", {}, {}},
      {"gl=l1&sb=1&dz=QD", 200, "", {}, {}},
      {"gl=l9&sb=1&dz=qd", 400, "锅炉代码错误：l9", {}, {}},
      {"gl=l1&dz=qd", 400, "参数缺失", {}, {}},
      {"gl=l1&sb=1&dz=", 400, "参数缺失", {}, {}},
      {"sb=1&dz=qd", 400, "参数缺失", {}, {}},
      // A failing operation ends the reply with its text; the journal keeps the operator's
      // intent as before.
      {"gl=l1&sb=nosuch&dz=qd",
       200,
       "starting l1 nosuch\n无此设备:nosuch",
       {"l1,nosuch,start"},
       {}},
      {"gl=l1&sb=xhb1&dz=chg&sxpln=40&sdpln=45",
       200,
       "sdpl 45\nsxpl 40\nTxErr:未配置频率限值寄存器",
       {"l1,xhb1,sdpl,45", "l1,xhb1,sxpl,40"},
       {setFrequencyFrame(1, 0x31, 45)}},
  };
  auto cli = client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    SetUp();
    auto r = cli.Get("/gl/bpq?" + c.query);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(newRecords(), c.records);
    EXPECT_EQ(board().requests(), c.frames);
  }

  // The applied values are the inverters' state and reached Redis; the refused upper limit
  // of 60 was never applied.
  const Bpq& one = *l1().GetBpq("1");
  EXPECT_EQ(one.sdpl.load(), 36);
  EXPECT_EQ(one.sxpl.load(), 50);
  EXPECT_EQ(one.xxpl.load(), 20);
  EXPECT_FALSE(one.anzt_stopped.load());
  EXPECT_TRUE(l1().GetBpq("xhb1")->anzt_stopped.load());
  EXPECT_EQ(s_->redis.run({"GET", "l1_1_sdpl"}), "36");
  EXPECT_EQ(s_->redis.run({"GET", "l1_1_sxpl"}), "50");
}

TEST_F(HttpHandlers, BodyParametersWinOverTheQueryAndFirstValuesCount) {
  auto cli = client();
  // The query alone would start inverter 1 of a boiler that does not exist.
  auto form =
      cli.Post("/gl/bpq?gl=l9&sb=1&dz=qd", "gl=l1&dz=xyz", "application/x-www-form-urlencoded");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 200);
  EXPECT_EQ(form->body, "");

  httplib::MultipartFormDataItems items = {
      {"gl", "l1", "", ""}, {"sb", "xhb1", "", ""}, {"dz", "tz", "", ""}};
  auto multipart = cli.Post("/gl/bpq?gl=l9&dz=qd", items);
  ASSERT_TRUE(multipart);
  EXPECT_EQ(multipart->status, 200);
  EXPECT_EQ(multipart->body, "stoping l1 xhb1\n");

  auto repeated = cli.Get("/gl/bpq?gl=l1&sb=1&dz=xyz&dz=qd");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->status, 200);
  EXPECT_EQ(repeated->body, "");

  EXPECT_EQ(newRecords(), std::vector<std::string>{"l1,xhb1,stop"});
  EXPECT_EQ(board().requests(), std::vector<Bytes>{startStopFrame(1, 0)});
}

TEST_F(HttpHandlers, ConcurrentCommandsEachLeaveOneWholeRecord) {
  constexpr int kRequests = 100;
  std::latch go(kRequests);
  std::vector<std::thread> clients;
  std::vector<std::string> bodies(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&, i] {
      auto cli = client();
      cli.set_connection_timeout(30, 0);
      std::string body = sprintf("gl=l1&sb=c%d&dz=%s", i, i % 2 ? "tz" : "qd");
      go.arrive_and_wait();
      auto r = cli.Post("/gl/bpq", body, "application/x-www-form-urlencoded");
      if (r && r->status == 200)
        bodies[i] = r->body;
      else
        bodies[i] =
            r ? "status " + std::to_string(r->status) : "error " + httplib::to_string(r.error());
    });
  }
  for (auto& t : clients) t.join();

  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(
        bodies[i],
        sprintf(i % 2 ? "stoping l1 c%d\n无此设备:c%d" : "starting l1 c%d\n无此设备:c%d", i, i))
        << i;
  }
  const std::vector<std::string> records = newRecords();
  EXPECT_EQ(records.size(), static_cast<size_t>(kRequests));
  static const std::regex record(R"(^l1,c(\d+),(start|stop)$)");
  std::set<int> seen;
  for (const std::string& rec : records) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(rec, m, record)) << rec;
    int i = std::stoi(m[1].str());
    EXPECT_EQ(m[2].str(), i % 2 ? "stop" : "start") << rec;
    EXPECT_TRUE(seen.insert(i).second) << "twice: " << rec;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kRequests));
  EXPECT_TRUE(board().requests().empty());  // no such devices: nothing went to the bus
}

TEST_F(HttpHandlers, ControlRepliesSayWhenTheCommandFailed) {
  test::ErrorLogCapture errLog;
  auto cli = client();
  auto get = [&](const std::string& query) {
    auto r = cli.Get("/gl/bpq?" + query);
    return r ? std::to_string(r->status) + " " + r->body : "no answer";
  };

  // A start and then a stop within the second: the stop is refused by the rate limit.
  const NowFn savedNow = l1().deps.now;
  const WallTime fixed = systemNow();
  l1().deps.now = [fixed] { return fixed; };
  EXPECT_EQ(get("gl=l1&sb=1&dz=qd"), "200 starting l1 1\nok");
  EXPECT_EQ(get("gl=l1&sb=1&dz=tz"), "200 stoping l1 1\n启停过于频繁，请稍后再试");
  EXPECT_EQ(get("gl=l1&sb=1&dz=qd"), "200 starting l1 1\n启停过于频繁，请稍后再试");
  l1().deps.now = savedNow;
  EXPECT_EQ(board().requests(), std::vector<Bytes>{startStopFrame(1, 0x80)});

  // A board that does not answer: every command says so.
  board().clear();
  board().silent = true;
  EXPECT_EQ(get("gl=l1&sb=1&dz=tz"), "200 stoping l1 1\nTxSize:响应字节数不足");
  EXPECT_EQ(get("gl=l1&sb=1&dz=chg&sdpln=40&xxpln=10"), "200 sdpl 40\nTxSize:响应字节数不足");
  board().silent = false;
  // The lower limit after the failed set frequency was never applied.
  EXPECT_EQ(board().requests(),
            (std::vector<Bytes>{startStopFrame(1, 0), setFrequencyFrame(1, 0x30, 40)}));
  EXPECT_EQ(newRecords(), (std::vector<std::string>{"l1,1,start", "l1,1,stop", "l1,1,start",
                                                    "l1,1,stop", "l1,1,sdpl,40"}));

  // A command whose journal record cannot be kept would be lost at the next start.
  const std::string savedJournal = s_->filePl;
  s_->filePl = s_->data.path();  // a directory: nothing can be appended to it
  const std::string failed = get("gl=l1&sb=1&dz=chg&sdpln=41");
  // When the board does not answer either, the reply names both failures, the command's first.
  board().silent = true;
  const std::string bothFailed = get("gl=l1&sb=1&dz=chg&sdpln=42");
  const std::string stopBothFailed = get("gl=l1&sb=1&dz=tz");
  board().silent = false;
  s_->filePl = savedJournal;
  EXPECT_EQ(failed.rfind("200 sdpl 41\n", 0), 0u) << failed;
  EXPECT_GT(failed.size(), std::string("200 sdpl 41\n").size()) << failed;
  EXPECT_EQ(bothFailed, "200 sdpl 42\nTxSize:响应字节数不足\n" + ErrNotJournalled.text());
  EXPECT_EQ(stopBothFailed, "200 stoping l1 1\nTxSize:响应字节数不足\nopen " + s_->data.path() +
                                ": is a directory");

  const std::string log = errLog.text();
  for (const char* text :
       {"控制失败: l1 1 stop 启停过于频繁，请稍后再试",
        "控制失败: l1 1 start 启停过于频繁，请稍后再试",
        "控制失败: l1 1 stop TxSize:响应字节数不足", "控制失败: l1 1 sdpl TxSize:响应字节数不足"}) {
    EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
  }
  EXPECT_NE(log.find("控制失败: l1 1 sdpl " + failed.substr(std::string("200 sdpl 41\n").size())),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("控制失败: l1 1 sdpl TxSize:响应字节数不足\\n" + ErrNotJournalled.text()),
            std::string::npos)
      << log;
}

TEST_F(HttpHandlers, ForeignClientIsRefusedOnBothControlRoutes) {
  const std::string refusal = "您的IP【127.0.0.2】未授权此操作，请联系管理员";
  for (const std::string target :
       {"/gl/bpq?gl=l1&sb=1&dz=qd", "/gl/tx?cmd=010203040506&crc=T&len=9"}) {
    SCOPED_TRACE(target);
    test::RawReply r = test::rawGet(s_->port, target, "", "127.0.0.1", "127.0.0.2");
    EXPECT_EQ(r.status, 403) << r.head;
    EXPECT_EQ(r.body, refusal);
    EXPECT_NE(r.head.find("Access-Control-Allow-Origin: *"), std::string::npos) << r.head;
  }
  EXPECT_NE(debugText().find("http access deny: 127.0.0.2 127.0.0.1"), std::string::npos)
      << debugText();
  // The same requests from the loopback address are carried out; the refused ones did
  // nothing at all.
  EXPECT_TRUE(newRecords().empty());
  EXPECT_TRUE(board().requests().empty());
  test::RawReply ok = test::rawGet(s_->port, "/gl/bpq?gl=l1&sb=1&dz=xyz");
  EXPECT_EQ(ok.status, 200) << ok.head;
  // Data routes stay open to everyone.
  EXPECT_EQ(test::rawGet(s_->port, "/gl/rtd", "", "127.0.0.1", "127.0.0.2").status, 200);
}

TEST_F(HttpHandlers, EachRouteServesItsOwnMethodsAndCarriesOutNothingForOthers) {
  const std::string command = "/gl/bpq?gl=l1&sb=1&dz=chg&sdpln=3333";
  const std::string raw = "/gl/tx?cmd=010203040506&crc=T&len=9";
  const char* const kData = "GET, HEAD, POST, OPTIONS";
  const char* const kControl = "GET, POST, OPTIONS";
  struct Case {
    std::string method, target;
    int status;
    std::string allow;  // empty: no Allow header
  } cases[] = {
      // Tokens that are no method of HTTP, wherever they go.
      {"FOO", command, 501, ""},
      {"get", command, 501, ""},
      {"Post", raw, 501, ""},
      {std::string(8000, 'G'), command, 501, ""},
      {"FOO", "/gl/rtd", 501, ""},
      // Methods of HTTP a route does not take; HEAD would carry a command out unseen.
      {"DELETE", command, 405, kControl},
      {"TRACE", command, 405, kControl},
      {"PUT", raw, 405, kControl},
      {"PATCH", raw, 405, kControl},
      {"HEAD", command, 405, kControl},
      {"HEAD", raw, 405, kControl},
      {"DELETE", "/gl/rtd", 405, kData},
      {"PUT", "/gl/weather", 405, kData},
      {"PUT", "/gl/html/", 405, kData},
      {"TRACE", "/gl/health/", 405, kData},
      {"DELETE", "/gl/hello", 405, "GET, HEAD, POST, OPTIONS"},
      // A browser's preflight is answered by the route's rules, the handler never called.
      {"OPTIONS", command, 204, kControl},
      {"OPTIONS", raw, 204, kControl},
      {"OPTIONS", "/gl/gl_settings", 204, kData},
      {"OPTIONS", "/gl/health/", 204, kData},
      // What each route takes.
      {"GET", "/gl/rtd", 200, ""},
      {"HEAD", "/gl/rtd", 200, ""},
      {"POST", "/gl/rtd", 200, ""},
      {"POST", "/gl/bpq?gl=l1&sb=1&dz=xyz", 200, ""},
      {"GET", "/gl/bpq?gl=l1&sb=1&dz=xyz", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method.substr(0, 10) + " " + c.target);
    test::RawReply r = test::rawHttp(
        "127.0.0.1", s_->port,
        c.method + " " + c.target +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, c.status) << r.head;
    EXPECT_EQ(r.header("allow"), c.allow) << r.head;
    if (c.status == 501) {
      EXPECT_EQ(r.body, "501 Not Implemented\n");
    }
    if (c.status == 405 && c.method != "HEAD") {
      EXPECT_EQ(r.body, "405 Method Not Allowed\n");
    }
    if (c.status == 204) {
      EXPECT_EQ(r.body, "");
      // Routes that answer pages of any origin say so to the preflight as well.
      const bool anyOrigin = c.target.rfind("/gl/health/", 0) != 0;
      EXPECT_EQ(r.header("access-control-allow-origin"), anyOrigin ? "*" : "") << r.head;
      EXPECT_EQ(r.header("access-control-allow-methods"), anyOrigin ? c.allow : "") << r.head;
    }
  }
  // Not one of them sent a byte to the board or left a journal record.
  EXPECT_TRUE(board().requests().empty());
  EXPECT_TRUE(newRecords().empty());

  // The preflight names the headers the page asked for.
  test::RawReply preflight = test::rawHttp(
      "127.0.0.1", s_->port,
      "OPTIONS /gl/bpq HTTP/1.1\r\nHost: plant\r\nOrigin: http://display\r\n"
      "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: content-type\r\n"
      "Connection: close\r\n\r\n");
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.header("access-control-allow-headers"), "content-type");
}

// ---- raw bus command -----------------------------------------------------------------------

Bytes withCrc(Bytes b) {
  b.resize(b.size() + 2);
  SetCrc16(b);
  return b;
}

TEST_F(HttpHandlers, RawCommandRefusesBadParametersBeforeTheBus) {
  struct Case {
    std::string query;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"", "参数无效:cmd"},
      {"cmd=&len=3", "参数无效:cmd"},
      {"cmd=123", "参数无效:cmd123"},
      {"cmd=01zz", "参数无效:cmd01zz"},
      {"cmd=0102&len=-1", "参数无效:len-1"},
      {"cmd=0102&len=257", "参数无效:len257"},
      {"cmd=0102&len=99999999999999999999999", "参数无效:len99999999999999999999999"},
      {"cmd=123&len=%2B300", "参数无效:len+300"},
  };
  auto cli = client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = cli.Get("/gl/tx?" + c.query);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
  }
  EXPECT_TRUE(board().requests().empty());
}

TEST_F(HttpHandlers, RawCommandExchangesWithTheBoard) {
  const Bytes answer = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a};
  board().setAnswer([answer](const Bytes&) { return answer; });  // outlives the test
  struct Case {
    std::string query;
    Bytes sent;
    std::string json;
  };
  const Bytes six = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  const std::vector<Case> cases = {
      {"cmd=010203040506&crc=T&len=9", withCrc(six),
       R"({"errcode":0,"exp":9,"len":9,"req":"010203040506","res":"010203040506070809"})"},
      {"cmd=010203040506&crc=t&len=2", withCrc(six),
       R"({"errcode":0,"exp":2,"len":2,"req":"010203040506","res":"0102"})"},
      {"cmd=0A0b&crc=16&len=256", withCrc({0x0a, 0x0b}),
       R"({"errcode":0,"exp":256,"len":10,"req":"0A0b","res":"0102030405060708090a"})"},
      {"cmd=0a0b&crc=x&len=1",
       {0x0a, 0x0b},
       R"({"errcode":0,"exp":1,"len":1,"req":"0a0b","res":"01"})"},
      // Without a usable "len" nothing is awaited, but the bytes still go out.
      {"cmd=0a0b", {0x0a, 0x0b}, R"({"errcode":0,"exp":0,"len":0,"req":"0a0b","res":""})"},
      {"cmd=0a0b&len=nine", {0x0a, 0x0b}, R"({"errcode":0,"exp":0,"len":0,"req":"0a0b","res":""})"},
  };
  auto cli = client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    board().clear();
    auto r = cli.Get("/gl/tx?" + c.query);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.json);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "*");
    // The request leaves before the reply is read, so the board has it by now for every
    // case that awaited bytes; the others may still be on the wire.
    for (int i = 0; i < 200 && board().requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(board().requests(), std::vector<Bytes>{c.sent});
  }

  // The parameters may come as a form, too; the exchange is in the transmission log.
  board().clear();
  auto form =
      cli.Post("/gl/tx", "cmd=010203040506&crc=T&len=3", "application/x-www-form-urlencoded");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->body, R"({"errcode":0,"exp":3,"len":3,"req":"010203040506","res":"010203"})");
  const std::string sentHex = hexText(withCrc(six));
  EXPECT_NE(test::readFile(s_->data.file("tx.log")).find("COM7:" + sentHex + "=010203\n"),
            std::string::npos);
}

// ---- weather -----------------------------------------------------------------------------

TEST_F(HttpHandlers, WeatherServesTheCacheWithItsReportTime) {
  auto cli = client();
  auto empty = cli.Get("/gl/weather");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200);
  EXPECT_EQ(empty->body, "");
  EXPECT_FALSE(empty->has_header("Last-Modified"));
  EXPECT_EQ(empty->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(empty->get_header_value("Access-Control-Allow-Origin"), "*");

  const std::string record = R"({"city":"哈尔滨","reporttime":"2019-11-07 11:30:00"})";
  s_->weather.Set("2019-11-07 11:30:00", record);
  auto filled = cli.Get("/gl/weather");
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->status, 200);
  EXPECT_EQ(filled->body, record);
  EXPECT_EQ(filled->get_header_value("Last-Modified"), "2019-11-07 11:30:00");
  EXPECT_EQ(filled->get_header_value("Access-Control-Allow-Origin"), "*");
}

}  // namespace
}  // namespace tovrik
