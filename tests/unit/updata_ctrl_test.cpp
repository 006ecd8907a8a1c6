// Control requests from Redis: the interpreter of one request against boilers whose board is
// played on a pty, and the subscriber on a real redis-server, through a restart of Redis.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "bus/frame.h"
#include "bus/tx485.h"
#include "plant/bpqkz_log.h"
#include "plant/gl.h"
#include "plant/redis_publish.h"
#include "plant/rtd.h"
#include "platform/logs.h"
#include "services/plant_alarms.h"
#include "services/updata.h"
#include "support/checks.h"
#include "support/error_log_capture.h"
#include "support/fd_capture.h"
#include "support/played_board.h"
#include "support/pty.h"
#include "support/redis_server.h"
#include "support/suite_labels.h"
#include "support/tempdir.h"

namespace tovrik {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::frame;
using test::readFile;

TOVRIK_SUITE_LABELS(CtrlRequests, threads);

// Boilers l1, l4 and l5 on a link to a pty whose board the test plays, publishing on a
// private Redis server, with their store, pending changes and alarms, and the journal and
// the transmission log in a temporary directory.
class CtrlRequests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    redis_ = new test::RedisServer();
    client_ = std::make_shared<RedisClient>(redis_->addr(), 0, "");
  }
  static void TearDownTestSuite() {
    client_.reset();
    delete redis_;
    redis_ = nullptr;
  }

  void SetUp() override {
    boilers.push_back(boiler(1, "1:43-30-5001-5002, 2:43-31--"));
    boilers.push_back(boiler(4, "xhb1:40-30--, p:41-31--, xhb3:42-32--"));
    boilers.push_back(boiler(5, "a:40-30--, xhb2:41-31--"));
    savedTxPath_ = logTx.filepath();
    logTx.setFilepath(dir.file("tx.log"));
    // The log announces its file on the console when it opens it; do that here, not in the
    // middle of a request whose console lines are checked.
    test::captureOutput(1, [] { logTx.Println("test"); });
    link.setComName("COM7");
    board = std::make_unique<test::PlayedBoard>(serial.add("COM7"));
  }
  void TearDown() override {
    board.reset();
    link.Close();
    logTx.setFilepath(savedTxPath_);
  }

  std::unique_ptr<GuoLu> boiler(uint8_t addr, const std::string& bpqFc) {
    IniFile ini;
    EXPECT_FALSE(ini.loadText(sprintf("[kzb:%d]\nbpqFc = %s\n", addr, bpqFc)));
    GlDeps d;
    d.link = &link;
    d.pollLink = &link.polling();
    d.store = &store;
    d.redis = &publisher;
    d.changed = &changed;
    d.txLog = &logTx;
    d.journal = [this](const std::string& gldm, const std::string& sbdm,
                       const std::vector<std::string>& infos) {
      return save_bpqkz_log(filePl, WallClock::now(), gldm, sbdm, infos);
    };
    d.boilers = &boilers;
    d.alarms = &alarms;
    auto gl = std::make_unique<GuoLu>(addr, d);
    gl->config().SetCode(sprintf("l%d", addr));
    test::captureOutput(1, [&] { gl->InitLoadMetaConfig(ini); });
    return gl;
  }
  bool deal(const std::string& msg) { return Deal_gl_ctrl(CtrlTarget{boilers, alarms}, msg); }
  GuoLu* byCode(const std::string& code) { return GetGuoLuByCode(boilers, code); }

  std::string journal() const { return test::fileExists(filePl) ? readFile(filePl) : ""; }
  // The journal's lines without their time.
  std::vector<std::string> journalRecords() const {
    std::vector<std::string> out;
    const std::string text = journal();
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      out.push_back(text.substr(at + 20, end - at - 20));  // "yyyy-mm-dd hh:mm:ss,"
      at = end + 1;
    }
    return out;
  }

  static inline test::RedisServer* redis_ = nullptr;
  static inline std::shared_ptr<RedisClient> client_;
  test::TempDir dir;
  std::string filePl = dir.file("pl.csv");
  test::SerialDir serial;
  Tx485Server link;
  Rtd store;
  RedisPublisher publisher{[] { return client_; }};
  ChangedPlMap changed;
  PlantAlarms alarms;
  BoilerList boilers;
  std::unique_ptr<test::PlayedBoard> board;

 private:
  std::string savedTxPath_;
};

TEST_F(CtrlRequests, EachRequestReachesItsOperationOrIsRejectedWithItsLine) {
  store.Set("l4_yx_ztw", int32_t{0x00});
  store.Set("l5_yx_ztw", int32_t{0xC0});
  struct Case {
    std::string msg;
    bool handled;
    std::string console;
    std::vector<Bytes> bus;        // requests the board receives
    std::vector<std::string> log;  // journal records, without their time
  };
  const std::vector<Case> cases = {
      {"l1_1,mbpl,4000", true, "", {frame({1, 0x30, 0xA0, 0x0F})}, {"l1,1,sdpl,4000"}},
      // Above 50.00 Hz a set frequency is taken, travels as 5000 and is journalled as sent.
      {"l1_2,mbpl,6000", true, "", {frame({1, 0x31, 0x88, 0x13})}, {"l1,2,sdpl,5000"}},
      // The value as understood: sign and leading zeros are not kept.
      {"l1_2,mbpl,+03500", true, "", {frame({1, 0x31, 0xAC, 0x0D})}, {"l1,2,sdpl,3500"}},
      // The largest limits whose register byte does not wrap.
      {"l1_1,sxpl,5119", true, "", {frame({1, 0x70, 0x01, 0xFF})}, {"l1,1,sxpl,5119"}},
      {"l1_1,xxpl,2559", true, "", {frame({1, 0x70, 0x02, 0xFF})}, {"l1,1,xxpl,2559"}},
      {"l1_1,sxpl,5000", true, "", {frame({1, 0x70, 0x01, 0xF4})}, {"l1,1,sxpl,5000"}},
      {"l1_1,xxpl,2000", true, "", {frame({1, 0x70, 0x02, 0xC8})}, {"l1,1,xxpl,2000"}},
      // A device of a fixed boiler, named alone or under another boiler's code.
      {"xhb2,stop", true, "", {frame({5, 0x37, 0x80, 0x00})}, {}},
      {"l2_xhb1,start", true, "", {frame({4, 0x37, 0x80, 0x00})}, {}},
      {"xhb3,mbpl,3000", true, "", {frame({4, 0x32, 0xB8, 0x0B})}, {"l4,xhb3,sdpl,3000"}},
      // Pieces after the device code and fields after the value are ignored.
      {"l1_1_x,mbpl,100,extra", true, "", {frame({1, 0x30, 0x64, 0x00})}, {"l1,1,sdpl,100"}},
      {"l1_1,reset,5", true, "", {}, {}},
      {"l1_1", false, "", {}, {}},
      {"", false, "", {}, {}},
      {"l1_1,mbpl", false, "Err:No pl\n", {}, {}},
      {"l1_1,mbpl,4k", false, "Err:invalid pl: 4k\n", {}, {}},
      {"l1_1,sxpl,", false, "Err:invalid pl: \n", {}, {}},
      {"l1_1,xxpl,2147483648", false, "Err:invalid pl: 2147483648\n", {}, {}},
      {"l1_1,mbpl,+-5", false, "Err:invalid pl: +-5\n", {}, {}},
      {"1,stop", false, "Warn:No gl: \n", {}, {}},
      {"l9_1,stop", false, "Warn:No gl: l9\n", {}, {}},
      // No trimming, and codes compare case-sensitively.
      {"L1_1,stop", false, "Warn:No gl: L1\n", {}, {}},
      {" l1_1,stop", false, "Warn:No gl:  l1\n", {}, {}},
      {"l1_9,mbpl,4000", false, "Warn:No bpq: l1 9\n", {}, {}},
      {"l1_xhb2x,stop", false, "Warn:No bpq: l1 xhb2x\n", {}, {}},
      {"l1_1,MBPL,4000", true, "", {}, {}},
      // Values no setting can take: nothing sent, journalled or stored (see below).
      {"l1_1,mbpl,-5", false, "频率值错误 l1_1,mbpl,-5\n", {}, {}},
      {"l1_1,sxpl,-1", false, "频率值错误 l1_1,sxpl,-1\n", {}, {}},
      {"l1_1,sxpl,5120", false, "频率值错误 l1_1,sxpl,5120\n", {}, {}},
      {"l1_1,xxpl,2560", false, "频率值错误 l1_1,xxpl,2560\n", {}, {}},
      {"l1_1,xxpl,100000", false, "频率值错误 l1_1,xxpl,100000\n", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    board->clear();
    const std::string before = journal();
    bool handled = false;
    std::string console = test::captureOutput(1, [&] { handled = deal(c.msg); });
    EXPECT_EQ(handled, c.handled);
    EXPECT_EQ(console, c.console);
    // The board records a request before it answers, so every command that was sent is
    // already there; the short wait is for a stray one that should not come.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(board->requests(), c.bus);
    std::vector<std::string> records = journalRecords();
    records.erase(records.begin(),
                  records.begin() + std::count(before.begin(), before.end(), '\n'));
    EXPECT_EQ(records, c.log);
  }
  // The settings stay in the inverters and the store, stop/start in the flags.
  EXPECT_EQ(byCode("l1")->GetBpq("1")->sdpl, 100);
  EXPECT_EQ(byCode("l1")->GetBpq("1")->sxpl, 5000);
  EXPECT_EQ(byCode("l1")->GetBpq("1")->xxpl, 2000);
  EXPECT_EQ(byCode("l1")->GetBpq("2")->sdpl, 3500);
  EXPECT_EQ(store.Get("l4_xhb3_sdpl"), RtdValue{int32_t{3000}});
  EXPECT_TRUE(byCode("l5")->GetBpq("xhb2")->anzt_stopped);
  EXPECT_FALSE(byCode("l4")->GetBpq("xhb1")->anzt_stopped);
  EXPECT_EQ(redis_->run({"GET", "l1_2_sdpl"}), "3500");
}

TEST_F(CtrlRequests, RefusedOrFailedOperationsStillCountAsHandled) {
  test::ErrorLogCapture errLog;
  // A stop right after a start is refused by the rate limit: handled, silent on the console,
  // nothing more on the bus.
  store.Set("l4_yx_ztw", int32_t{0x00});
  bool handled[2] = {};
  std::string console = test::captureOutput(1, [&] {
    handled[0] = deal("xhb1,start");
    handled[1] = deal("xhb1,stop");
  });
  EXPECT_TRUE(handled[0] && handled[1]);
  EXPECT_EQ(console, "");
  EXPECT_TRUE(board->waitRequests(1));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(board->requests().size(), 1u);

  // A setting the board does not acknowledge is journalled all the same.
  board.reset();
  console = test::captureOutput(1, [&] { handled[0] = deal("l1_1,mbpl,4200"); });
  EXPECT_TRUE(handled[0]);
  EXPECT_EQ(console, "");
  EXPECT_EQ(journalRecords(), std::vector<std::string>{"l1,1,sdpl,4200"});
  EXPECT_EQ(byCode("l1")->GetBpq("1")->sdpl, 4200);

  // Both failures are told in the error log, since a request has nobody to answer.
  const std::string log = errLog.text();
  EXPECT_NE(log.find("msg=\"控制失败: l4 xhb1 stop 启停过于频繁，请稍后再试\""), std::string::npos)
      << log;
  EXPECT_NE(log.find("msg=\"控制失败: l1 1 mbpl TxSize:"), std::string::npos) << log;
  EXPECT_EQ(log.find("控制失败: l4 xhb1 start"), std::string::npos) << log;
}

TEST_F(CtrlRequests, ASettingTheJournalCouldNotKeepIsReportedAsFailed) {
  test::ErrorLogCapture errLog;
  filePl = dir.file("gone/pl.csv");  // a data directory that is not there
  bool handled = false;
  test::captureOutput(1, [&] { handled = deal("l1_1,mbpl,4200"); });
  EXPECT_TRUE(handled);
  EXPECT_TRUE(board->waitRequests(1));  // the setting itself went out
  // The append's own record gives the reason, the request's record what was lost.
  const std::string log = errLog.text();
  EXPECT_NE(log.find("open " + filePl + ": no such file or directory\""), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"控制请求未记入控制日志，重启后不会恢复: l1_1,mbpl,4200 " +
                     ErrNotJournalled.text() + "\""),
            std::string::npos)
      << log;
}

TEST_F(CtrlRequests, PublishedRequestsReachTheBusAndTheJournalAcrossARedisRestart) {
  std::unique_ptr<RedisSubscriber> sub = client_->subscribe({"gl_ctrl_req", "other"});
  bool heard[3] = {}, onBus[2] = {}, shown = false;
  std::string console;
  {
    test::FdCapture out(1);
    std::thread loop([&] { Subscribe_ctrl(*sub, CtrlTarget{boilers, alarms}); });
    heard[0] = test::publishUntil(*redis_, "gl_ctrl_req", "l1_1,mbpl,4000");
    onBus[0] = board->waitRequests(1);
    heard[1] = test::publishUntil(*redis_, "other", "hello");
    // A message counted by PUBLISH may still sit in the server's buffer: wait until it is
    // shown before the server goes down.
    shown = test::waitFor([&] { return out.text().find("other  hello\n") != std::string::npos; });

    redis_->stop();
    redis_->start();
    // The subscription comes back by itself; requests published meanwhile are lost, which is
    // why the test publishes until one is heard.
    heard[2] = test::publishUntil(*redis_, "gl_ctrl_req", "l1_2,mbpl,3000");
    onBus[1] = board->waitRequests(2);

    sub->stop();
    loop.join();
    console = out.text();
  }
  // A message of another channel is shown as channel, pattern (none) and payload.
  EXPECT_TRUE(shown) << console;
  EXPECT_TRUE(heard[0] && heard[1] && heard[2]);
  EXPECT_TRUE(onBus[0] && onBus[1]);
  const std::vector<Bytes> expected = {frame({1, 0x30, 0xA0, 0x0F}), frame({1, 0x31, 0xB8, 0x0B})};
  EXPECT_EQ(board->requests(), expected);
  EXPECT_EQ(journalRecords(), (std::vector<std::string>{"l1,1,sdpl,4000", "l1,2,sdpl,3000"}));
  EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1) << console;
}

}  // namespace
}  // namespace tovrik
