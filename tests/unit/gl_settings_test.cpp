// Inverter settings and status: the control-journal replay, the three setting operations
// against a board on the in-memory bus, the status words and the flags derived from them,
// and the pending set-frequency changes with their confirmation and re-send.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include "app/config.h"
#include "model_fixture.h"
#include "support/checks.h"
#include "support/error_log_capture.h"
#include "support/suite_labels.h"

namespace tovrik {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::frame;
using test::ModelTest;
using test::pending;

// ---- journal replay --------------------------------------------------------------------

class JournalReplay : public ModelTest {
 protected:
  std::string errorLog() { return errLog_.text(); }

  test::TempDir dir;

 private:
  test::ErrorLogCapture errLog_;
};

struct Settings {
  int sdpl, sxpl, xxpl;
  bool stopped;
  bool operator==(const Settings&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Settings& s) {
  return os << "{" << s.sdpl << "," << s.sxpl << "," << s.xxpl << "," << s.stopped << "}";
}
Settings settingsOf(const Bpq& b) {
  return {b.sdpl.load(), b.sxpl.load(), b.xxpl.load(), b.anzt_stopped.load()};
}

TEST_F(JournalReplay, RestoresTheLastJournalledStateOfEachInverter) {
  struct Case {
    const char* name;
    std::string journal;
    Settings one, two;  // inverters "1" and "2" of boiler l1
  };
  const std::string t = "2019-11-07 09:30:05,";
  const std::vector<Case> cases = {
      {"later records win",
       t + "l1,1,sdpl,4000\n" + t + "l1,1,sdpl,3500\n",
       {3500, 0, 0, false},
       {0, 0, 0, false}},
      {"stop then start",
       t + "l1,1,stop\n" + t + "l1,1,start\n" + t + "l1,2,stop\n",
       {0, 0, 0, false},
       {0, 0, 0, true}},
      {"limits",
       t + "l1,2,sxpl,5000\n" + t + "l1,2,xxpl,2000\n",
       {0, 0, 0, false},
       {0, 5000, 2000, false}},
      {"other boilers are ignored, even for the same device code",
       t + "l1,1,sdpl,4000\n" + t + "l2,1,sdpl,100\n" + t + "l12,1,stop\n" + t + "L1,1,stop\n",
       {4000, 0, 0, false},
       {0, 0, 0, false}},
      {"missing or non-numeric values leave the setting alone",
       t + "l1,1,sdpl,4000\n" + t + "l1,1,sdpl\n" + t + "l1,1,sdpl,40Hz\n" + t + "l1,1,sdpl,\n" +
           t + "l1,1,sdpl, 3000\n" + t + "l1,1,sdpl,99999999999\n" + t + "l1,1,sdpl,1e3\n",
       {4000, 0, 0, false},
       {0, 0, 0, false}},
      {"a sign is allowed",
       t + "l1,1,sdpl,+3000\n" + t + "l1,2,xxpl,+10\n",
       {3000, 0, 0, false},
       {0, 0, 10, false}},
      {"unknown devices, actions and short records are skipped",
       t + "l1,9,sdpl,1000\n" + t + "l1,1,reset\n" + t + "l1,1\n" + "l1,1,stop\n" + t +
           "l1,1,Stop\n",
       {0, 0, 0, false},
       {0, 0, 0, false}},
      {"a malformed line in the middle is skipped and the replay goes on",
       t + "l1,1,sdpl,4000\n" + t + "l1,1,\"sdpl,1000\n" + t + "l1,1,sd\"pl,1000\n" + t +
           "l1,2,sdpl,2500\n",
       {4000, 0, 0, false},
       {2500, 0, 0, false}},
      {"quoted fields and extra fields are read as CSV",
       t + "\"l1\",\"1\",\"sdpl\",\"4100\",extra\r\n",
       {4100, 0, 0, false},
       {0, 0, 0, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.write("pl.csv", c.journal);
    auto gl = boiler(1, "1:40-30--,2:41-31--");
    gl->InitLoadSettingDat(path);
    EXPECT_EQ(settingsOf(*gl->GetBpq("1")), c.one);
    EXPECT_EQ(settingsOf(*gl->GetBpq("2")), c.two);
  }
  EXPECT_EQ(errorLog(), "");
}

TEST_F(JournalReplay, ValuesNoSettingCanTakeAreSkippedAndTold) {
  const std::string t = "2019-11-07 09:30:05,";
  std::string path = dir.write("pl.csv", t + "l1,1,sdpl,4000\n" + t + "l1,1,sdpl,-5\n" + t +
                                             "l1,2,sxpl,5000\n" + t + "l1,2,sxpl,5120\n" + t +
                                             "l1,2,xxpl,2559\n" + t + "l1,2,xxpl,2560\n");
  auto gl = boiler(1, "1:40-30--,2:41-31--");
  gl->InitLoadSettingDat(path);
  EXPECT_EQ(settingsOf(*gl->GetBpq("1")), (Settings{4000, 0, 0, false}));
  EXPECT_EQ(settingsOf(*gl->GetBpq("2")), (Settings{0, 5000, 2559, false}));
  const std::string log = errorLog();
  for (int line : {2, 4, 6})
    EXPECT_NE(log.find(sprintf("控制日志记录已跳过: %s:%d %s", path, line, ErrBadPl.text())),
              std::string::npos)
        << line << "\n"
        << log;
}

TEST_F(JournalReplay, MissingJournalIsCreatedEmptyAndAnUnreadableOneIsReported) {
  const std::string path = dir.file("pl.csv");
  auto gl = boiler(1, "1:40-30--");
  gl->InitLoadSettingDat(path);
  EXPECT_TRUE(test::fileExists(path));
  EXPECT_EQ(test::readFile(path), "");
  std::string log = errorLog();
  EXPECT_NE(log.find("初始化频率文件 " + path), std::string::npos) << log;
  EXPECT_EQ(settingsOf(*gl->GetBpq("1")), (Settings{0, 0, 0, false}));

  // A directory where the journal should be cannot be read as one.
  const std::string asDir = dir.file("pl-dir.csv");
  std::filesystem::create_directory(asDir);
  gl->InitLoadSettingDat(asDir);
  log = errorLog();
  EXPECT_NE(log.find(asDir + " 读取文件错误："), std::string::npos) << log;

  // Through Init, with the configured journal.
  GlDeps withJournal = deps();
  withJournal.filePl = dir.write("init.csv", "t,l3,a,sdpl,1234\nt,l3,a,stop\n");
  IniFile ini;
  ASSERT_FALSE(ini.loadText("[kzb:3]\nbpqFc = a:40-30--\n"));
  GuoLu l3(3, withJournal);
  ::testing::internal::CaptureStdout();
  l3.Init(ini);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(store.Get("l3_a_sdpl"), RtdValue(int32_t{1234}));
  EXPECT_EQ(store.Get("l3_a_stoped"), RtdValue(true));
  // Redis too: it may hold a value that never reached the journal before the last stop.
  // A limit the journal never set is no known value: its key is left alone.
  EXPECT_EQ(redis.get("l3_a_sdpl"), (test::RecordingPublisher::Value{"1234", kNoExpiry}));
  EXPECT_EQ(store.Get("l3_a_xxpl"), RtdValue(int32_t{0}));
  EXPECT_EQ(redis.get("l3_a_xxpl"), std::nullopt);
  EXPECT_EQ(redis.get("l3_a_sxpl"), std::nullopt);
}

TEST_F(JournalReplay, ItReturnsTheSettingsItSetAndASetFrequencyAboveTheLimitAsTheLimit) {
  const std::string t = "2019-11-07 09:30:05,";
  std::string path = dir.write("pl.csv", t + "l1,1,sdpl,6000\n" + t + "l1,2,xxpl,0\n" + t +
                                             "l1,2,sxpl,9999\n" + t + "l1,1,stop\n");
  auto gl = boiler(1, "1:40-30--,2:41-31--");
  EXPECT_EQ(gl->InitLoadSettingDat(path), (std::set<std::string>{"l1_1_sdpl", "l1_2_xxpl"}));
  EXPECT_EQ(settingsOf(*gl->GetBpq("1")), (Settings{5000, 0, 0, true}));
}

// ---- setting operations ----------------------------------------------------------------

using SettingsTest = ModelTest;

TOVRIK_SUITE_LABELS(SettingsTest, threads);

TEST_F(SettingsTest, SetFrequencyOnARunningInverterStoresPublishesSendsAndLeavesAPendingChange) {
  auto gl = boiler(1, "1:40-30--,2:41-32--");
  gl->GetBpq("1")->yxztw_running = true;

  EXPECT_FALSE(gl->SetBpqSdpl("1", 4000));
  EXPECT_EQ(gl->GetBpq("1")->sdpl.load(), 4000);
  EXPECT_EQ(store.Get("l1_1_sdpl"), RtdValue(int32_t{4000}));
  EXPECT_EQ(redis.text("l1_1_sdpl"), "4000");
  EXPECT_EQ(redis.get("l1_1_sdpl")->ttl, kNoExpiry);  // settings do not expire
  EXPECT_EQ(link.requests(), std::vector<Bytes>{frame({1, 0x30, 0xA0, 0x0F})});
  std::string tx = txText();
  EXPECT_NE(tx.find("sdpl l1_1_sdpl true true\n"), std::string::npos) << tx;
  EXPECT_LT(tx.find("sdpl l1_1_sdpl"), tx.find("TxFc30 GL.1 30 4000Hz..."));

  auto s = changed.Load("l1_1_sdpl");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->gl_addr, 1);
  EXPECT_EQ(s->bpq_sbdm, "1");
  EXPECT_EQ(s->bpq_fc, 0x30);
  EXPECT_EQ(s->mbpl, 4000);
  EXPECT_EQ(s->chg_time, clock.now());
  EXPECT_EQ(s->last_tx_time.load(), WallTime{});

  // A newer request replaces the pending change; one on a stopped inverter leaves it alone.
  EXPECT_FALSE(gl->SetBpqSdpl("1", 4200));
  EXPECT_EQ(changed.Load("l1_1_sdpl")->mbpl, 4200);
  gl->GetBpq("1")->yxztw_running = false;
  gl->GetBpq("1")->anzt_stopped = true;
  EXPECT_FALSE(gl->SetBpqSdpl("1", 3000));
  EXPECT_EQ(changed.Load("l1_1_sdpl")->mbpl, 4200);
  EXPECT_EQ(store.Get("l1_1_sdpl"), RtdValue(int32_t{3000}));
  EXPECT_NE(txText().find("sdpl l1_1_sdpl false false\n"), std::string::npos);

  // Not running: sent once, no pending change.
  EXPECT_FALSE(gl->SetBpqSdpl("2", 3100));
  EXPECT_FALSE(changed.Load("l1_2_sdpl"));
  EXPECT_EQ(changed.Size(), 1u);
  EXPECT_EQ(link.requests().back(), frame({1, 0x32, 0x1C, 0x0C}));
  EXPECT_EQ(link.requests().size(), 4u);
  // Each setting journalled itself, the value as it was understood.
  EXPECT_EQ(journal, (std::vector<std::string>{"l1,1,sdpl,4000", "l1,1,sdpl,4200", "l1,1,sdpl,3000",
                                               "l1,2,sdpl,3100"}));
}

// The board takes at most 50.00 Hz: a larger set frequency goes out as 5000, and 5000 is what
// the inverter, the store, Redis, the pending change, the journal and the fixed reads keep.
TEST_F(SettingsTest, ASetFrequencyAboveTheLimitIsSentAndKeptAsTheLimit) {
  auto gl = boiler(1, "1:40-30--");
  gl->GetBpq("1")->yxztw_running = true;
  for (int asked : {6000, 2147483647}) {
    SCOPED_TRACE(asked);
    journal.clear();
    EXPECT_FALSE(gl->SetBpqSdpl("1", asked));
    EXPECT_EQ(link.requests().back(), frame({1, 0x30, 0x88, 0x13}));
    EXPECT_EQ(gl->GetBpq("1")->sdpl.load(), 5000);
    EXPECT_EQ(store.Get("l1_1_sdpl"), RtdValue(int32_t{5000}));
    EXPECT_EQ(redis.text("l1_1_sdpl"), "5000");
    EXPECT_EQ(changed.Load("l1_1_sdpl")->mbpl, 5000) << "a status read of 5000 confirms it";
    EXPECT_EQ(journal, std::vector<std::string>{"l1,1,sdpl,5000"});
  }
  EXPECT_EQ(test::countOf(txText(), "TxFc30 GL.1 30 5000Hz..."), 2u) << txText();
}

TEST_F(SettingsTest, ASettingIsJournalledWhateverTheBusSaidAndAJournalFailureIsReturned) {
  auto gl = boiler(1, "p:40-30-0148-0249");
  link.silent = true;
  EXPECT_EQ(gl->SetBpqSxpl("p", 5000), ErrTxResSize);
  EXPECT_EQ(gl->SetBpqXxpl("zz", 100).text(), "无此设备:zz");  // as the HTTP route asked
  EXPECT_EQ(journal, (std::vector<std::string>{"l1,p,sxpl,5000", "l1,zz,xxpl,100"}));

  journalFails = true;
  // Both failed: both are returned, the bus's first.
  const Error both = gl->SetBpqSdpl("p", 100);
  EXPECT_TRUE(both.is(ErrTxResSize) && both.is(ErrNotJournalled)) << both.text();
  EXPECT_EQ(both.text(), ErrTxResSize.text() + "\n" + ErrNotJournalled.text());
  link.silent = false;
  EXPECT_EQ(gl->SetBpqSdpl("p", 200), ErrNotJournalled);
  EXPECT_EQ(gl->GetBpq("p")->sdpl.load(), 200) << "the setting itself was made";
  journalFails = false;
  EXPECT_FALSE(gl->SetBpqXxpl("p", 2000));
}

// Operators set one inverter from many tasks while the polling task re-sends its pending
// change: the store, Redis, the wire and the journal all end at the same value.
TEST_F(SettingsTest, ConcurrentSettingsOfOneInverterEndAlikeEverywhere) {
  auto gl = boiler(1, "1:40-30--");
  gl->GetBpq("1")->yxztw_running = true;  // so that pending changes are made and re-sent
  link.setAnswer([](const Bytes& req) -> std::optional<Bytes> {
    std::this_thread::sleep_for(50us);  // long enough for tasks to overtake one another
    return Bytes{req[0], kReplyO, kReplyK};
  });
  std::atomic<bool> done{false};
  std::thread poller([&] {
    while (!done) {
      clock.advance(2s);  // every pending change is due again
      (void)gl->ResendChangedPl();
    }
  });
  std::vector<std::thread> tasks;
  for (int i = 0; i < 200; ++i) tasks.emplace_back([&, i] { (void)gl->SetBpqSdpl("1", 1000 + i); });
  for (auto& t : tasks) t.join();
  done = true;
  poller.join();

  const int last = gl->GetBpq("1")->sdpl.load();
  EXPECT_EQ(store.Get("l1_1_sdpl"), RtdValue(int32_t{last}));
  EXPECT_EQ(redis.text("l1_1_sdpl"), std::to_string(last));
  const Bytes lastFrame = link.requests().back();
  EXPECT_EQ(lastFrame,
            frame({1, 0x30, static_cast<uint8_t>(last & 0xFF), static_cast<uint8_t>(last >> 8)}));
  ASSERT_EQ(journal.size(), 200u);
  EXPECT_EQ(journal.back(), "l1,1,sdpl," + std::to_string(last));
  EXPECT_EQ(changed.Load("l1_1_sdpl")->mbpl, last);
}

TEST_F(SettingsTest, FailedSendIsReturnedAndTheValueAndPendingChangeStay) {
  link.silent = true;
  auto gl = boiler(2, "m:40-30--");
  gl->GetBpq("m")->yxztw_running = true;
  EXPECT_EQ(gl->SetBpqSdpl("m", 2500), ErrTxResSize);
  EXPECT_EQ(gl->GetBpq("m")->sdpl.load(), 2500);
  EXPECT_EQ(store.Get("l2_m_sdpl"), RtdValue(int32_t{2500}));
  EXPECT_EQ(redis.text("l2_m_sdpl"), "2500");
  ASSERT_TRUE(changed.Load("l2_m_sdpl"));
  EXPECT_EQ(changed.Load("l2_m_sdpl")->mbpl, 2500);
}

TEST_F(SettingsTest, UnknownDeviceChangesNothingAndUnconfiguredCodesSendNothing) {
  auto gl = boiler(3, "a:40-30-5048-,n:41---");
  gl->GetBpq("a")->yxztw_running = true;
  gl->GetBpq("n")->yxztw_running = true;

  using Op = Error (GuoLu::*)(const std::string&, int);
  for (auto [op, kind] : std::vector<std::pair<Op, std::string>>{{&GuoLu::SetBpqSdpl, "sdpl"},
                                                                 {&GuoLu::SetBpqSxpl, "sxpl"},
                                                                 {&GuoLu::SetBpqXxpl, "xxpl"}}) {
    Error err = ((*gl).*op)("zz", 4000);
    EXPECT_EQ(err.text(), "无此设备:zz") << kind;
    EXPECT_FALSE(store.Get("l3_zz_" + kind)) << kind;
    EXPECT_FALSE(redis.get("l3_zz_" + kind)) << kind;
  }
  EXPECT_EQ(changed.Size(), 0u);

  // A limit whose register is not configured is stored and published but not sent.
  EXPECT_EQ(gl->SetBpqXxpl("a", 2000), ErrNoLimitReg);
  EXPECT_EQ(gl->GetBpq("a")->xxpl.load(), 2000);
  EXPECT_EQ(store.Get("l3_a_xxpl"), RtdValue(int32_t{2000}));
  EXPECT_EQ(redis.text("l3_a_xxpl"), "2000");
  // Nor is a set frequency without its command code, and no pending change is left.
  EXPECT_EQ(gl->SetBpqSdpl("n", 3000), ErrNoFc30);
  EXPECT_EQ(store.Get("l3_n_sdpl"), RtdValue(int32_t{3000}));
  EXPECT_EQ(changed.Size(), 0u);

  EXPECT_TRUE(link.requests().empty());
}

TEST_F(SettingsTest, LimitWriteSendsTheTruncatedLowByteToTheConfiguredRegister) {
  auto gl = boiler(1, "p:40-30-0148-0249");
  struct Case {
    bool upper;
    int pl;
    uint8_t byte;
  };
  const std::vector<Case> cases = {
      {true, 5000, 0xF4}, {true, 2550, 0xFF},  {true, 2560, 0x00},
      {true, 2569, 0x00}, {false, 1999, 0xC7}, {false, 0, 0x00},
  };
  size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pl);
    Error err = c.upper ? gl->SetBpqSxpl("p", c.pl) : gl->SetBpqXxpl("p", c.pl);
    EXPECT_FALSE(err);
    ASSERT_EQ(link.requests().size(), ++sent);
    EXPECT_EQ(link.requests().back(),
              c.upper ? frame({1, 0x61, 0x48, c.byte}) : frame({1, 0x62, 0x49, c.byte}));
    const std::string key = c.upper ? "l1_p_sxpl" : "l1_p_xxpl";
    EXPECT_EQ(store.Get(key), RtdValue(int32_t{c.pl}));
    EXPECT_EQ(redis.text(key), std::to_string(c.pl));
    EXPECT_EQ(redis.get(key)->ttl, kNoExpiry);
    EXPECT_EQ(c.upper ? gl->GetBpq("p")->sxpl.load() : gl->GetBpq("p")->xxpl.load(), c.pl);
  }
}

// ---- status words ----------------------------------------------------------------------

using StatusTest = ModelTest;

TEST_F(StatusTest, RunStatusWordMarksSlotsByBitAndEmptySlotsConsumeTheirBit) {
  // Slot 1 is empty: c sits in slot 2 and owns 0x20, d in slot 3 owns 0x10.
  auto gl = boiler(11, "a:40-30--,,c:41-31--,d:42-32--");
  store.Set("l11_yx_ztw", int32_t{0xA0});
  store.Set("l11_bj_ztw", int32_t{0x30});
  EXPECT_EQ(&gl->ParseStopWarnFlag(), gl.get());

  struct Want {
    std::string sbdm;
    bool running, warning;
  };
  for (const auto& w :
       std::vector<Want>{{"a", true, false}, {"c", true, true}, {"d", false, true}}) {
    SCOPED_TRACE(w.sbdm);
    const Bpq& b = *gl->GetBpq(w.sbdm);
    EXPECT_EQ(b.yxztw_running.load(), w.running);
    EXPECT_EQ(b.yxztw_warnning.load(), w.warning);
    const std::string k = "l11_" + w.sbdm;
    EXPECT_EQ(store.Get(k + "_stoped"), RtdValue(!w.running));
    EXPECT_EQ(store.Get(k + "_runing"), RtdValue(w.running));
    EXPECT_EQ(store.Get(k + "_warning"), RtdValue(w.warning));
    EXPECT_EQ(redis.text(k + "_stoped"), w.running ? "0" : "1");
    EXPECT_EQ(redis.text(k + "_runing"), w.running ? "1" : "0");
    EXPECT_EQ(redis.text(k + "_warning"), w.warning ? "1" : "0");
    EXPECT_EQ(redis.get(k + "_runing")->ttl, 60s);
  }
}

TEST_F(StatusTest, MissingOrNonIntegerRunStatusWordLeavesFlagsAndKeysAlone) {
  auto gl = boiler(12, "a:40-30--,b:41-31--");
  EXPECT_EQ(gl->GetBpqYxztw(), (std::pair<uint8_t, bool>{0, false}));
  gl->GetBpq("a")->yxztw_running = true;
  gl->GetBpq("a")->yxztw_warnning = true;
  store.Set("l12_b_stoped", true);
  gl->ParseStopWarnFlag();
  EXPECT_TRUE(gl->GetBpq("a")->yxztw_running);
  EXPECT_TRUE(gl->GetBpq("a")->yxztw_warnning);
  EXPECT_FALSE(store.Get("l12_a_runing"));
  EXPECT_EQ(store.Get("l12_b_stoped"), RtdValue(true));

  for (RtdValue notInt : {RtdValue(std::string("-X-")), RtdValue(int64_t{0xC0}), RtdValue(true)}) {
    store.Set("l12_yx_ztw", notInt);
    EXPECT_FALSE(gl->GetBpqYxztw().second);
    gl->ParseStopWarnFlag();
    EXPECT_FALSE(store.Get("l12_a_runing"));
  }

  // Only the low 8 bits count; an alarm word that is not an integer counts as 0.
  store.Set("l12_yx_ztw", int32_t{0x140});
  store.Set("l12_bj_ztw", std::string("-X-"));
  EXPECT_EQ(gl->GetBpqYxztw(), (std::pair<uint8_t, bool>{0x40, true}));
  EXPECT_EQ(gl->GetBpqBjztw(), (std::pair<uint8_t, bool>{0, false}));
  gl->ParseStopWarnFlag();
  EXPECT_FALSE(gl->GetBpq("a")->yxztw_running);
  EXPECT_FALSE(gl->GetBpq("a")->yxztw_warnning);
  EXPECT_TRUE(gl->GetBpq("b")->yxztw_running);
  EXPECT_EQ(store.Get("l12_b_stoped"), RtdValue(false));
  EXPECT_EQ(store.Get("l12_a_warning"), RtdValue(false));
}

// ---- pending changes -------------------------------------------------------------------

using PendingTest = ModelTest;

TOVRIK_SUITE_LABELS(PendingTest, threads);

TEST_F(PendingTest, ConfirmationRemovesOnlyChangesTheReadReportsAtTheirTarget) {
  pending(changed, 1, "1", 0x30, 4000);
  pending(changed, 1, "2", 0x31, 3000);
  pending(changed, 2, "1", 0x30, 4000);  // same device code on another boiler

  ConfirmChangedPl(changed, nullptr);  // a failed read confirms nothing
  DatMap empty;
  ConfirmChangedPl(changed, &empty);
  EXPECT_EQ(changed.Size(), 3u);

  DatMap dats{{"l1_1_pl", int32_t{3990}}, {"l1_2_pl", std::string("-X-")}, {"l1_yx_ztw", 0x80}};
  ConfirmChangedPl(changed, &dats);
  EXPECT_EQ(changed.Size(), 3u);

  dats["l1_1_pl"] = int32_t{4000};
  ConfirmChangedPl(changed, &dats);
  EXPECT_FALSE(changed.Load("l1_1_sdpl"));
  EXPECT_TRUE(changed.Load("l1_2_sdpl"));
  EXPECT_TRUE(changed.Load("l2_1_sdpl"));  // its key carries address 2

  dats = {{"l1_2_pl", int32_t{3000}}, {"l2_1_pl", int32_t{4000}}};
  ConfirmChangedPl(changed, &dats);
  EXPECT_EQ(changed.Size(), 0u);

  // The confirmation of an older record never removes a newer one stored meanwhile.
  auto older = pending(changed, 1, "1", 0x30, 4000);
  auto newer = pending(changed, 1, "1", 0x30, 4500);
  EXPECT_FALSE(changed.CompareAndDelete("l1_1_sdpl", older));
  EXPECT_EQ(changed.Load("l1_1_sdpl"), newer);
}

TEST_F(PendingTest, ResendPicksTheLeastRecentlySentChangeOfTheBoilerAtMostOnceASecond) {
  auto gl = boiler(1, "1:40-30--,2:41-31--");

  EXPECT_FALSE(gl->ResendChangedPl());  // nothing pending
  auto other = pending(changed, 2, "1", 0x30, 1111);
  EXPECT_FALSE(gl->ResendChangedPl());  // only another boiler's

  auto one = pending(changed, 1, "1", 0x30, 4000);
  auto two = pending(changed, 1, "2", 0x31, 3000);
  // Both never sent: each goes out once at the next two steps, whatever the order.
  EXPECT_TRUE(gl->ResendChangedPl());
  EXPECT_TRUE(gl->ResendChangedPl());
  EXPECT_EQ(one->last_tx_time.load(), clock.now());
  EXPECT_EQ(two->last_tx_time.load(), clock.now());
  ASSERT_EQ(link.requests().size(), 2u);
  const std::vector<Bytes> sent = link.requests();
  std::set<Bytes> firstTwo(sent.begin(), sent.end());
  EXPECT_EQ(firstTwo,
            (std::set<Bytes>{frame({1, 0x30, 0xA0, 0x0F}), frame({1, 0x31, 0xB8, 0x0B})}));

  clock.advance(500ms);
  EXPECT_FALSE(gl->ResendChangedPl());
  clock.advance(500ms);
  EXPECT_FALSE(gl->ResendChangedPl());  // exactly 1 s is not more than 1 s

  // From now on they alternate, the one sent longest ago first.
  one->last_tx_time = clock.now() - 1100ms;
  two->last_tx_time = clock.now() - 1200ms;
  EXPECT_TRUE(gl->ResendChangedPl());
  EXPECT_EQ(link.requests().back(), frame({1, 0x31, 0xB8, 0x0B}));
  clock.advance(10ms);
  EXPECT_TRUE(gl->ResendChangedPl());
  EXPECT_EQ(link.requests().back(), frame({1, 0x30, 0xA0, 0x0F}));
  EXPECT_FALSE(gl->ResendChangedPl());
  clock.advance(1001ms);
  EXPECT_TRUE(gl->ResendChangedPl());
  EXPECT_EQ(link.requests().back(), frame({1, 0x31, 0xB8, 0x0B}));
  EXPECT_EQ(other->last_tx_time.load(), WallTime{});
  EXPECT_EQ(link.requests().size(), 5u);

  // A failed re-send keeps the change for later; a clock set back does not stall it.
  link.silent = true;
  clock.advance(2s);
  EXPECT_TRUE(gl->ResendChangedPl());
  EXPECT_EQ(changed.Size(), 3u);
  one->last_tx_time = clock.now() + 1h;
  two->last_tx_time = clock.now() + 1h;
  EXPECT_TRUE(gl->ResendChangedPl());
  EXPECT_EQ(link.requests().size(), 7u);
}

// The re-send is a spare turn of the polling: it yields to an operator's command waiting for
// the bus, and it never waits for a setting of its inverter under way (which may itself be
// waiting for the bus, and sends its own value). Either way nothing goes out and the change
// is still due at the next step.
TEST_F(PendingTest, ResendYieldsToAWaitingCommandAndToASettingUnderWay) {
  auto gl = boiler(1, "1:40-30--");
  auto one = pending(changed, 1, "1", 0x30, 4000);

  link.commandsQueued = true;
  EXPECT_TRUE(gl->ResendChangedPl()) << "the step's turn went to the command";
  link.commandsQueued = false;

  std::unique_lock setting(gl->GetBpq("1")->settingOrder);
  std::atomic<bool> done{false}, spent{false};
  std::thread poller([&] {
    spent = gl->ResendChangedPl();
    done = true;
  });
  const bool returned = test::waitFor([&] { return done.load(); }, 10s);
  setting.unlock();
  poller.join();
  EXPECT_TRUE(returned) << "the re-send waited for the setting";
  EXPECT_TRUE(spent);
  EXPECT_TRUE(link.requests().empty());
  EXPECT_EQ(one->last_tx_time.load(), WallTime{});

  EXPECT_TRUE(gl->ResendChangedPl());
  EXPECT_EQ(link.requests(), std::vector<Bytes>{frame({1, 0x30, 0xA0, 0x0F})});
}

// Request tasks set frequencies while the polling task confirms and re-sends: no record is
// torn, and a confirmation never removes a change newer than the one it confirmed.
TEST_F(PendingTest, ConcurrentRequestsAndPollingKeepTheNewestChange) {
  // No board: the link fails fast, which is all the polling side needs here.
  auto gl = boiler(5, "a:40-30--,b:41-31--,c:42-32--");
  const std::vector<std::string> devs = {"a", "b", "c"};
  for (const auto& d : devs) gl->GetBpq(d)->yxztw_running = true;
  link.silent = true;  // every send fails at once

  constexpr int kWrites = 300;
  std::atomic<bool> done{false};
  std::mutex confirmedMu;
  std::set<std::pair<std::string, int>> confirmed;  // (device, value) confirmations run

  // Each device its own values, all below the 5000 a set frequency is limited to.
  std::vector<std::thread> writers;
  for (size_t i = 0; i < devs.size(); ++i) {
    writers.emplace_back([&, i] {
      for (int v = 1; v <= kWrites; ++v) (void)gl->SetBpqSdpl(devs[i], int(i) * 1000 + v);
    });
  }
  std::thread poller([&] {
    unsigned seed = 7;
    while (!done) {
      DatMap dats;
      for (size_t i = 0; i < devs.size(); ++i) {
        seed = seed * 1103515245 + 12345;
        // Confirm the device's current value or a recent one.
        int v = gl->GetBpq(devs[i])->sdpl.load() - int(seed >> 16) % 3;
        dats["l5_" + devs[i] + "_pl"] = int32_t{v};
        std::lock_guard g(confirmedMu);
        confirmed.insert({devs[i], v});
      }
      store.Set("l5_yx_ztw", int32_t{0xE0});
      gl->ParseStopWarnFlag();
      ConfirmChangedPl(changed, &dats);
      (void)gl->ResendChangedPl();
    }
  });
  for (auto& w : writers) w.join();
  done = true;
  poller.join();

  for (size_t i = 0; i < devs.size(); ++i) {
    const int last = int(i) * 1000 + kWrites;
    EXPECT_EQ(gl->GetBpq(devs[i])->sdpl.load(), last);
    auto s = changed.Load("l5_" + devs[i] + "_sdpl");
    if (s) {
      EXPECT_EQ(s->mbpl, last) << devs[i];
      EXPECT_EQ(s->bpq_sbdm, devs[i]);
      EXPECT_EQ(s->bpq_fc, 0x30 + i);
    } else {
      EXPECT_TRUE(confirmed.count({devs[i], last})) << devs[i] << " lost its newest change";
    }
  }
}

}  // namespace
}  // namespace tovrik
