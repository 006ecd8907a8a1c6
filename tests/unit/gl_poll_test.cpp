// The polling steps against a board scripted on the in-memory bus: fixed reads and their
// store keys, failures and the "-X-" marking, the limit-read list with its period and its
// error set; the start-485 argument; and the Redis link against a real redis-server.
#include <gtest/gtest.h>

#include <regex>

#include "app/config.h"
#include "model_fixture.h"
#include "plant/tx485_master.h"
#include "services/updata.h"
#include "support/checks.h"
#include "support/debug_log.h"
#include "support/fd_capture.h"
#include "support/redis_server.h"
#include "support/suite_labels.h"

namespace tovrik {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::countOf;
using test::MemoryLink;

// ---- start-485 -------------------------------------------------------------------------

TEST(Parse485Args, PortAndAddressesAsTheMasterReadsThem) {
  struct Case {
    std::string args, com, list;
    std::vector<int> addrs;
  } cases[] = {
      {"COM1:1,2", "COM1", "1,2", {1, 2}},
      {"com3:1,2", "COM3", "1,2", {1, 2}},
      {"COM1:1,,300", "COM1", "1,,300", {1, 0, 255}},
      {"COM12:5,", "COM12", "5,", {5, 0}},
      {"COM1:,", "COM1", ",", {0, 0}},
      {"COM1:0255,256,99999999999999999999",
       "COM1",
       "0255,256,99999999999999999999",
       {255, 255, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto a = parse485Args(c.args);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->com, c.com);
    EXPECT_EQ(a->list, c.list);
    EXPECT_EQ(a->addrs, c.addrs);
  }
  for (std::string bad : {"", "COM3", "COM3:", "COM3:1,a", "COM:1", "COMx:1", " COM1:1", "COM1:1 ",
                          "COM1:-1", "LPT1:1", "COM1:1:2"}) {
    EXPECT_FALSE(parse485Args(bad)) << bad;
  }
}

// ---- polling steps ---------------------------------------------------------------------

// A fixed-read reply: address, code, then `seq` in bytes 2..3 (little-endian), then bytes
// counting up from 0x10 — distinct per reply so fresh values can be told from old ones.
Bytes fixReply(const Bytes& req, uint16_t seq, uint8_t addrByte) {
  Bytes r(kFixReadReplySize);
  r[0] = addrByte;
  r[1] = req[1];
  r[2] = static_cast<uint8_t>(seq);
  r[3] = static_cast<uint8_t>(seq >> 8);
  for (size_t i = 4; i < r.size(); ++i) r[i] = static_cast<uint8_t>(0x10 + i);
  return r;
}

// Headers for the test boards: each code decodes the sequence number under its own key,
// 0x43 also the status words. The prefix keeps the decoder's marker counts (one per key, for
// the whole process) apart between tests.
std::string headers(const std::string& p) {
  return "res40 = 2-," + p + "a:2," + p + "x_ztw:1u," + p + "d:1u\n" +  //
         "res41 = 2-," + p + "b:2\n" +                                  //
         "res42 = 2-," + p + "c:2\n" +                                  //
         "res43 = 2-," + p + "s:2,l1_yx_ztw:1u,l1_bj_ztw:1u\n";
}

TOVRIK_SUITE_LABELS(PollTest, threads);

class PollTest : public test::ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    txErrMaxTimes = 2;
  }

  MemoryLink& startPollBoard(MemoryLink::Answer answer) {
    link.setAnswer(std::move(answer));
    return link;
  }

  // Answers fixed reads with fixReply and a sequence number that grows per reply.
  MemoryLink::Answer fixedReads() {
    return [this](const Bytes& req) -> std::optional<Bytes> {
      if (req[1] < 0x40 || req[1] > 0x47) return std::nullopt;
      return fixReply(req, ++seq, req[0]);
    };
  }

  std::optional<RtdValue> get(const std::string& key) const { return store.Get(key); }

  std::atomic<uint16_t> seq{0};
  test::ScopedDebugLog quiet;  // the decoder's traces are not what these tests look at
};

TEST_F(PollTest, FixedReadsCycleTheEightCodesCarryingTheBoundSetFrequency) {
  GuoLu& gl = addBoiler(1, headers("cy_") + "bpqFc = p1:42-30--\n");
  Bpq& p1 = *gl.GetBpq("p1");
  p1.sdpl = 4000;
  MemoryLink& board = startPollBoard(fixedReads());

  for (int i = 0; i < 8; ++i) gl.DoTx_NextFc40();
  p1.anzt_stopped = true;
  for (int i = 0; i < 3; ++i) gl.DoTx_NextFc40();

  std::vector<Bytes> expected;
  for (int fc = 0x40; fc <= 0x47; ++fc)
    expected.push_back(fixReadFrame(1, static_cast<uint8_t>(fc), fc == 0x42 ? 4000 : 0));
  for (int fc = 0x40; fc <= 0x42; ++fc)  // stopped: 0 even for the bound code
    expected.push_back(fixReadFrame(1, static_cast<uint8_t>(fc), 0));
  EXPECT_EQ(board.requests(), expected);
  EXPECT_EQ(expected[2][2], 0xA0);  // 4000 low byte first
  EXPECT_EQ(expected[2][3], 0x0F);
  EXPECT_EQ(gl.poll().jsqFc40(), 3);
  EXPECT_EQ(gl.poll().txErrTimes(), 0);
}

TEST_F(PollTest, GoodReadStoresRawReplyTimeLinkAndValuesAndPublishesThemFor60s) {
  // A thermocouple key gets ":0" and ":1" too.
  formulas = std::make_unique<CorrectionFormulas>(FormularMap{{"gr_a", "+0"}});
  GuoLu& gl = addBoiler(1, headers("gr_") + "rdoDats = gr_a\n");
  startPollBoard(fixedReads());
  gl.DoTx_NextFc40();

  const Bytes reply = fixReply(fixReadFrame(1, 0x40, 0), 1, 1);
  EXPECT_EQ(text("l1_f40_res"), hexText(reply));
  EXPECT_TRUE(std::regex_match(text("l1_f40_rtime"),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d([+-]\d\d:\d\d|Z))")))
      << text("l1_f40_rtime");
  EXPECT_EQ(text("com"), "COM1");
  EXPECT_EQ(text("comReadTimeout"), "40ms");
  EXPECT_EQ(integer("gr_a:0"), 1);
  EXPECT_EQ(integer("gr_a:1"), 1);
  EXPECT_EQ(integer("gr_a"), 0);  // 1 µV is below the table's second entry
  EXPECT_EQ(integer("gr_x_ztw"), 0x14);
  EXPECT_EQ(integer("gr_d"), 0x15);

  // Every decoded key went to Redis with the 60 s expiry; the link facts did not.
  for (const char* key : {"gr_a", "gr_a:0", "gr_a:1", "gr_x_ztw", "gr_d"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(redis.get(key));
    EXPECT_EQ(redis.get(key)->ttl, 60s);
  }
  EXPECT_EQ(redis.text("gr_a:0"), "1");
  EXPECT_EQ(redis.text("gr_x_ztw"), "20");
  EXPECT_FALSE(redis.get("l1_f40_res"));
  EXPECT_FALSE(redis.get("com"));
}

TEST_F(PollTest, FailedReadsMarkTheCodesKeysOnlyPastTheThresholdAndAGoodReadRestores) {
  GuoLu& gl = addBoiler(1, headers("fr_"));
  MemoryLink& board = startPollBoard(fixedReads());
  gl.DoTx_NextFc40();  // 0x40 good: values in the store
  ASSERT_EQ(integer("fr_a"), 1);

  board.setAnswer([](const Bytes&) { return std::nullopt; });
  // txErrMaxTimes is 2: failures 1 and 2 only count and log; from the third on, the keys of
  // the failing code's header read "-X-", except the status word.
  for (int failure = 1; failure <= 3; ++failure) {
    gl.poll().RestartFixReads();
    gl.DoTx_NextFc40();
    EXPECT_EQ(gl.poll().txErrTimes(), failure);
    if (failure < 3) {
      EXPECT_EQ(integer("fr_a"), 1) << failure;
    }
  }
  EXPECT_EQ(text("fr_a"), "-X-");
  EXPECT_EQ(text("fr_d"), "-X-");
  EXPECT_EQ(integer("fr_x_ztw"), 0x14);
  EXPECT_EQ(text("l1_f40_res"), "");  // the attempt is on record even with nothing received
  // Not Redis: there the last good value is left to expire, which is how the plant's other
  // programs see a lost board.
  EXPECT_EQ(redis.get("fr_a"), (test::RecordingPublisher::Value{"1", 60s}));
  EXPECT_EQ(redis.get("fr_d"), (test::RecordingPublisher::Value{"21", 60s}));
  EXPECT_EQ(redis.text("fr_x_ztw"), "20") << "the status word keeps its number";
  EXPECT_EQ(get("fr_b"), std::nullopt) << "other codes' keys are left alone";

  std::string tx = txText();
  EXPECT_EQ(countOf(tx, "TxErr:l1,40:TxSize:响应字节数不足\n"), 3u) << tx;

  // A reply from another address is a failure too, with the raw reply on record.
  board.setAnswer([this](const Bytes& req) { return fixReply(req, ++seq, 9); });
  gl.poll().RestartFixReads();
  gl.DoTx_NextFc40();
  EXPECT_EQ(gl.poll().txErrTimes(), 4);
  EXPECT_EQ(text("l1_f40_res").substr(0, 4), "0940");
  EXPECT_NE(txText().find("TxErr:l1,40:TxAddr:响应地址不符\n"), std::string::npos);

  board.setAnswer(fixedReads());
  gl.poll().RestartFixReads();
  gl.DoTx_NextFc40();
  EXPECT_EQ(gl.poll().txErrTimes(), 0);
  EXPECT_EQ(integer("fr_a"), seq.load());
  // The count starts again: one failure marks nothing.
  board.setAnswer([](const Bytes&) { return std::nullopt; });
  gl.poll().RestartFixReads();
  gl.DoTx_NextFc40();
  EXPECT_EQ(gl.poll().txErrTimes(), 1);
  EXPECT_EQ(integer("fr_a"), seq.load());
}

TEST_F(PollTest, WithNoPortEveryFixedReadCountsAsFailedAndMarksTheStoreOnly) {
  GuoLu& gl = addBoiler(1, headers("np_"));
  startPollBoard(fixedReads());
  gl.DoTx_NextFc40();
  ASSERT_EQ(integer("np_a"), 1);

  link.noPort = true;
  for (int failure = 1; failure <= 3; ++failure) {
    gl.poll().RestartFixReads();
    gl.DoTx_NextFc40();
    EXPECT_EQ(gl.poll().txErrTimes(), failure);
  }
  EXPECT_EQ(text("np_a"), "-X-");
  EXPECT_EQ(redis.text("np_a"), "1");
  EXPECT_EQ(countOf(txText(), "TxErr:l1,40:TxNoPort:无可用串口\n"), 3u) << txText();

  // The master's wait for a port: one missed read per request spacing, boiler after boiler.
  GuoLu& second = addBoiler(2, "res40 = 2-,np2_a:2\n");
  const auto t0 = std::chrono::steady_clock::now();
  missFixedReads(boilers, 900ms);
  const auto spent = std::chrono::steady_clock::now() - t0;
  const int missed = gl.poll().txErrTimes() - 3 + second.poll().txErrTimes();
  EXPECT_GE(missed, 1);
  EXPECT_LE(missed, 4) << "at least 250 ms between two of them";
  EXPECT_GE(spent, 900ms);
  EXPECT_EQ(link.requests().size(), 1u) << "nothing reached the wire";
}

TEST_F(PollTest, ReplyHeaderThatDoesNotFitIsReportedOnceAndNeverStopsTheCycle) {
  GuoLu& gl = addBoiler(1, "res40 = 2-,,hd_a:2\nres41 = 2-,hd_b:2\n");
  startPollBoard(fixedReads());
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 10; ++i) gl.DoTx_NextFc40();
  std::string out = ::testing::internal::GetCapturedStdout();

  // Once per header: res40 and its copy for 0x44, and the empty headers of 0x42 and 0x43.
  EXPECT_EQ(countOf(out, "l1 res40 第1数据项格式错误:\n"), 1u) << out;
  EXPECT_EQ(countOf(out, "l1 res44 第1数据项格式错误:\n"), 1u) << out;
  EXPECT_EQ(countOf(out, "l1 res42 第0数据项格式错误:\n"), 1u) << out;
  EXPECT_EQ(get("hd_a"), std::nullopt);
  EXPECT_EQ(integer("hd_b"), 10) << "the other codes are decoded as usual (10th reply)";
  EXPECT_EQ(gl.poll().txErrTimes(), 0) << "the board answered; the fault is the configuration's";
  EXPECT_EQ(txText().find("TxErr:"), std::string::npos);
  EXPECT_EQ(gl.poll().jsqFc40(), 2);
}

TEST_F(PollTest, EnergyIsIntegratedAfterThe41And45ReadsFromTheValuesJustStored) {
  // 0x40 (and its copy 0x44) brings flow 100.0 t/h, supply 85.0 °C, return 65.0 °C: 2326 kW.
  GuoLu& gl = addBoiler(1,
                        "res40 = 2-,l1_gls_ll:2,l1_glgs_wd:2,l1_glhs_wd:2\n"
                        "res41 = 2-,l1_n:2\nres42 = 2-,l1_n:2\nres43 = 2-,l1_n:2\n");
  startPollBoard([](const Bytes& req) -> std::optional<Bytes> {
    Bytes r(kFixReadReplySize);
    r[0] = req[0];
    r[1] = req[1];
    const int values[] = {1000, 850, 650};
    for (size_t i = 0; i < 3; ++i) {
      r[2 + 2 * i] = static_cast<uint8_t>(values[i] & 0xFF);
      r[3 + 2 * i] = static_cast<uint8_t>(values[i] >> 8);
    }
    return r;
  });

  gl.DoTx_NextFc40();  // 0x40: the inputs reach the store, no step yet
  EXPECT_FALSE(get("l1_sc_gl"));
  clock.advance(60s);
  gl.DoTx_NextFc40();  // 0x41: one minute at 2326 kW since start-up
  EXPECT_EQ(get("l1_sc_gl"), std::optional<RtdValue>(int64_t{2326}));
  EXPECT_EQ(redis.text("l1_sc_gl"), "2326");
  EXPECT_EQ(redis.get("l1_sc_nl")->ttl, 60s);
  EXPECT_EQ(redis.counter("xt_zsc_nl_kj"), 139560);
  EXPECT_EQ(get("xt_zsc_nl_kj"), std::optional<RtdValue>(int64_t{139560}));

  clock.advance(30s);
  for (int i = 0; i < 3; ++i) gl.DoTx_NextFc40();  // 0x42 … 0x44: no step
  EXPECT_EQ(redis.counter("xt_zsc_nl_kj"), 139560);
  gl.DoTx_NextFc40();  // 0x45: the half minute since the last step
  EXPECT_EQ(redis.counter("xt_zsc_nl_kj"), 139560 + 69780);
  EXPECT_NEAR(gl.ZscnlNow().kj, 209340, 1e-6);
}

// Limit registers: upper 0x48 and lower 0x50 through code 0x51, so the value is byte 3.
MemoryLink::Answer limitBoard(std::function<std::optional<uint8_t>(uint8_t reg)> value) {
  return [value](const Bytes& req) -> std::optional<Bytes> {
    if (req[1] != 0x51) return std::nullopt;
    auto v = value(req[2]);
    if (!v) return std::nullopt;
    return Bytes{req[0], req[1], 0x00, *v};
  };
}

std::vector<std::string> limitReads(const std::vector<Bytes>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests)
    if ((r[1] & 0xF0) == 0x50) out.push_back(sprintf("%02x:%02x", r[1], r[2]));
  return out;
}

TEST_F(PollTest, StatusWordsAreEvaluatedAfterEveryStatusReadGoodOrFailedAndOnlyThen) {
  GuoLu& gl =
      addBoiler(1, headers("sw_") + "bpqFc = p0:40-30--,p1:40-31--,p2:40-32--,p3:40-33--\n");
  Bpq& p0 = *gl.GetBpq("p0");
  Bpq& p3 = *gl.GetBpq("p3");
  MemoryLink& board = startPollBoard(fixedReads());

  // 0x40..0x43; the 0x43 reply carries run word 0x14: of the four slots only p3 (0x10) runs.
  for (int i = 0; i < 4; ++i) gl.DoTx_NextFc40();
  EXPECT_TRUE(p3.yxztw_running);
  EXPECT_FALSE(p0.yxztw_running);
  EXPECT_EQ(get("l1_p3_runing"), std::optional<RtdValue>(true));
  EXPECT_EQ(get("l1_p0_stoped"), std::optional<RtdValue>(true));

  // The board falls silent while the store learns a new run word (say from another reader):
  // the failed reads of 0x44..0x46 leave the flags alone, the failed 0x47 read evaluates them.
  board.setAnswer([](const Bytes&) { return std::nullopt; });
  store.Set("l1_yx_ztw", int32_t{0x80});
  for (int i = 0; i < 3; ++i) gl.DoTx_NextFc40();
  EXPECT_TRUE(p3.yxztw_running);
  EXPECT_FALSE(p0.yxztw_running);
  gl.DoTx_NextFc40();
  EXPECT_TRUE(p0.yxztw_running);
  EXPECT_FALSE(p3.yxztw_running);
  EXPECT_EQ(get("l1_p0_runing"), std::optional<RtdValue>(true));
  EXPECT_EQ(get("l1_p3_stoped"), std::optional<RtdValue>(true));
  EXPECT_EQ(redis.text("l1_p0_runing"), "1");
}

TEST_F(PollTest, OnlyStatusReadsConfirmPendingChanges) {
  // The frequency of inverter q is decoded from 0x42 and from 0x47; each reply carries its
  // sequence number there, so the n-th read of the test decodes n.
  GuoLu& gl = addBoiler(1, "res42 = 2-,l1_q_pl:2\nres47 = 2-,l1_q_pl:2\nbpqFc = q:47-31--\n");
  startPollBoard(fixedReads());
  auto pendingTo = [this](int target) { test::pending(changed, 1, "q", 0x31, target); };

  pendingTo(3);  // what the 0x42 read decodes: no confirmation from a read of another kind
  for (int i = 0; i < 3; ++i) gl.DoTx_NextFc40();
  ASSERT_EQ(integer("l1_q_pl"), 3);
  EXPECT_TRUE(changed.Load("l1_q_sdpl"));

  pendingTo(8);  // what the 0x47 read decodes
  for (int i = 0; i < 4; ++i) gl.DoTx_NextFc40();
  EXPECT_TRUE(changed.Load("l1_q_sdpl"));
  gl.DoTx_NextFc40();
  ASSERT_EQ(integer("l1_q_pl"), 8);
  EXPECT_FALSE(changed.Load("l1_q_sdpl"));
}

TEST_F(PollTest, LimitsAreReadOnceAtStartThenEveryTenMinutes) {
  GuoLu& gl = addBoiler(1, "bpqFc = p1:40-30-0148-0150\n");
  MemoryLink& board = startPollBoard(limitBoard([](uint8_t) { return 0xF4; }));

  gl.DoTx_NextFc51();
  gl.DoTx_NextFc51();
  EXPECT_EQ(limitReads(board.requests()), (std::vector<std::string>{"51:48", "51:50"}));
  EXPECT_EQ(board.requests()[0], limitReadFrame(1, 0x01, 0x48));
  EXPECT_EQ(gl.GetBpq("p1")->sxpl, 5000);  // (0xF4 | 0x100) × 10
  EXPECT_EQ(gl.GetBpq("p1")->xxpl, 2440);  // 0xF4 × 10
  EXPECT_EQ(integer("l1_p1_sxpl"), 5000);
  EXPECT_EQ(integer("l1_p1_xxpl"), 2440);
  EXPECT_EQ(redis.text("l1_p1_sxpl"), "5000");
  EXPECT_EQ(redis.get("l1_p1_xxpl")->ttl, kNoExpiry) << "settings stay in Redis";

  clock.advance(599s);
  for (int i = 0; i < 3; ++i) gl.DoTx_NextFc51();
  EXPECT_EQ(board.requests().size(), 2u) << "idle within the period";

  clock.advance(2s);
  gl.DoTx_NextFc51();
  gl.DoTx_NextFc51();
  gl.DoTx_NextFc51();
  EXPECT_EQ(limitReads(board.requests()),
            (std::vector<std::string>{"51:48", "51:50", "51:48", "51:50"}));

  // The clock set back an hour: the limits are read again now, not an hour from now.
  clock.advance(-3600s);
  gl.DoTx_NextFc51();
  gl.DoTx_NextFc51();
  EXPECT_EQ(limitReads(board.requests()).size(), 6u);
  gl.DoTx_NextFc51();
  EXPECT_EQ(limitReads(board.requests()).size(), 6u) << "and then idle for the period again";
}

TEST_F(PollTest, FailedLimitReadIsTriedOnceMoreThenPassedOverWhileTheListKeepsRunning) {
  GuoLu& gl = addBoiler(1, "bpqFc = p1:40-30-0148-0150\n");
  std::atomic<bool> upperAnswers{false};
  MemoryLink& board = startPollBoard(limitBoard([&](uint8_t reg) -> std::optional<uint8_t> {
    if (reg == 0x48 && !upperAnswers) return std::nullopt;
    return 0xE0;
  }));

  for (int i = 0; i < 5; ++i) gl.DoTx_NextFc51();
  // sxpl fails, is tried again, is passed over; xxpl succeeds; the list wraps and, with a
  // failure on record, runs again at once.
  EXPECT_EQ(limitReads(board.requests()),
            (std::vector<std::string>{"51:48", "51:48", "51:50", "51:48", "51:50"}));
  EXPECT_EQ(gl.poll().tx50CmdErr().count("p1:sxpl"), 1u);
  EXPECT_EQ(gl.GetBpq("p1")->xxpl, 2240);

  upperAnswers = true;
  gl.DoTx_NextFc51();  // sxpl succeeds and leaves the error set
  gl.DoTx_NextFc51();  // xxpl; the list wraps with nothing failed
  EXPECT_TRUE(gl.poll().tx50CmdErr().empty());
  EXPECT_EQ(gl.GetBpq("p1")->sxpl, 4800);
  const size_t sent = board.requests().size();
  gl.DoTx_NextFc51();
  EXPECT_EQ(board.requests().size(), sent) << "idle again until the period is over";
}

TEST_F(PollTest, UnconfiguredLimitAndEmptyListSendNothing) {
  // Only the upper limit is configured; the list still names both.
  GuoLu& gl = addBoiler(1, "bpqFc = p1:40-30-0148-\n");
  GuoLu& bare = addBoiler(2, "bpqFc = q1:40-30--\n");
  ASSERT_EQ(*gl.poll().tx50CmdLst(), (std::vector<std::string>{"p1:sxpl", "p1:xxpl"}));
  MemoryLink& board = startPollBoard(limitBoard([](uint8_t) { return 0xF4; }));

  gl.DoTx_NextFc51();
  gl.DoTx_NextFc51();
  gl.DoTx_NextFc51();
  bare.DoTx_NextFc51();
  EXPECT_EQ(limitReads(board.requests()), std::vector<std::string>{"51:48"});
  EXPECT_EQ(gl.poll().tx50CmdIdx(), 0);
  EXPECT_TRUE(gl.poll().tx50CmdErr().empty()) << "a missing register is no failure to retry";
}

TEST_F(PollTest, TheCommandStepGivesWayToWaitingCommands) {
  GuoLu& gl = addBoiler(1, "bpqFc = p1:40-30-0148-0150\n");
  MemoryLink& board = startPollBoard(limitBoard([](uint8_t) { return 0xF4; }));
  test::pending(changed, 1, "p1", 0x30, 3000);

  link.commandsQueued = true;
  gl.DoTx_NextFc51();
  gl.DoTx_NextFc51();
  EXPECT_TRUE(board.requests().empty());
  link.commandsQueued = false;
  gl.DoTx_NextFc51();  // the re-send first, then the limit reads
  gl.DoTx_NextFc51();
  ASSERT_EQ(board.requests().size(), 2u);
  EXPECT_EQ(board.requests()[0], setFrequencyFrame(1, 0x30, 3000));
  EXPECT_EQ(board.requests()[1], limitReadFrame(1, 0x01, 0x48));
}

TEST_F(PollTest, WorkOnceServesEveryBoilerAndAPendingChangeTakesTheLimitReadsTurn) {
  addBoiler(1, headers("wo_") + "bpqFc = p1:43-30-0148-0150\n");
  addBoiler(2, "res40 = 2-,l2_a:2\n");
  // The clock stands still: the change is not due again within the test.
  MemoryLink& board = startPollBoard([this](const Bytes& req) -> std::optional<Bytes> {
    if (req[1] >= 0x40 && req[1] <= 0x47) return fixReply(req, ++seq, req[0]);
    if (req[1] == 0x51) return Bytes{req[0], req[1], 0, 0xF4};
    return Bytes{req[0], 'O', 'K'};
  });
  test::pending(changed, 1, "p1", 0x30, 3000);

  workOnce(boilers);
  workOnce(boilers);
  std::vector<std::string> codes;
  for (const auto& r : board.requests()) codes.push_back(sprintf("%d:%02x", r[0], r[1]));
  EXPECT_EQ(codes, (std::vector<std::string>{"1:40", "1:30", "2:40", "1:41", "1:51", "2:41"}));
  EXPECT_EQ(board.requests()[1], setFrequencyFrame(1, 0x30, 3000));
  EXPECT_EQ(integer("l2_a"), 2);
}

// ---- Redis -----------------------------------------------------------------------------

TEST(RedisValues, EncodedAsTheWireWantsThem) {
  EXPECT_EQ(RedisValueText(RtdValue{true}), "1");
  EXPECT_EQ(RedisValueText(RtdValue{false}), "0");
  EXPECT_EQ(RedisValueText(RtdValue{int32_t{-5}}), "-5");
  EXPECT_EQ(RedisValueText(RtdValue{int64_t{1} << 40}), "1099511627776");
  EXPECT_EQ(RedisValueText(RtdValue{std::string("-X-")}), "-X-");
  EXPECT_EQ(RedisValueText(DatValue{int32_t{300}}), "300");
  EXPECT_EQ(RedisValueText(DatValue{std::string("-#-")}), "-#-");
}

TEST(ParseToMap, SplitsPairsAtTheFirstSeparatorAndLaterKeysWin) {
  using M = std::map<std::string, std::string>;
  EXPECT_EQ(ParseToMap("a=1;b=x=2;c", ";", "="), (M{{"a", "1"}, {"b", "x=2"}, {"c", ""}}));
  EXPECT_EQ(ParseToMap("", ";", "="), (M{{"", ""}}));
  EXPECT_EQ(ParseToMap("a=1;a=2", ";", "="), (M{{"a", "2"}}));
  EXPECT_EQ(ParseToMap("k::v||k2::", "||", "::"), (M{{"k", "v"}, {"k2", ""}}));
}

TEST(MirrorRtdPayload, DecimalsWithin32BitsAreIntegersEverythingElseText) {
  Rtd store;
  MirrorRtdPayload("a=12;b=on;c;7=1;n=-2147483648;big=2147483648;p=+5;s=-;h=0x10", store);
  auto is = [&](const std::string& k, RtdValue v) {
    EXPECT_EQ(store.Get(k), std::optional<RtdValue>(v)) << k;
  };
  is("a", int32_t{12});
  is("b", std::string("on"));
  is("c", std::string(""));
  is("7", int32_t{1});
  is("n", int32_t{INT32_MIN});
  is("big", std::string("2147483648"));
  is("p", int32_t{5});
  is("s", std::string("-"));
  is("h", std::string("0x10"));
  Rtd empty;
  MirrorRtdPayload("", empty);
  EXPECT_EQ(empty.Get(""), std::optional<RtdValue>(std::string("")));
}

TEST(RtdChannels, OtherInstallationsBoilersOnly) {
  using V = std::vector<std::string>;
  EXPECT_EQ(RtdChannels({"l1", "l2"}), (V{"topic:rtd", "topic:rtd:l3", "topic:rtd:l4"}));
  EXPECT_EQ(RtdChannels({"l1", "l2", "l3", "l4"}), V{"topic:rtd"});
  EXPECT_EQ(RtdChannels({"l5"}),
            (V{"topic:rtd", "topic:rtd:l1", "topic:rtd:l2", "topic:rtd:l3", "topic:rtd:l4"}));
}

TOVRIK_SUITE_LABELS(RedisLink, threads);

// The client of the process and the publisher on it.
class RedisLink : public ::testing::Test {
 protected:
  std::shared_ptr<RedisClient> client;
  RedisPublisher publisher{[this] { return client; }};
};

TEST_F(RedisLink, TheClientIsMadeWithoutConnectingAndAnnouncesEachConnection) {
  test::RedisServer server;
  test::ScopedDebugLog debug(test::ScopedDebugLog::kCapture);

  std::string out = test::captureOutput(1, [&] {
    client = ConnectRedis({server.addr(), 3, ""}, RedisSentinelSet{}, nullptr);
  });
  EXPECT_EQ(out, "连接redis... " + server.addr() + " 3\n");
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(debug.text().find("redis connected"), std::string::npos) << "no connection made yet";

  UpdateGlRtd(publisher, DatMap{{"k", int32_t{7}}});
  EXPECT_EQ(server.run({"GET", "k"}, 3), "7") << "database 3 selected";
  EXPECT_NE(debug.text().find("redis connected " + server.addr() + "/3\n"), std::string::npos)
      << debug.text();
}

TEST_F(RedisLink, AReplyGoesOutWholeAndAFrozenRedisCostsOneTimeOut) {
  test::RedisServer server;
  client = std::make_shared<RedisClient>(server.addr(), 0, "");
  DatMap dats;
  for (int i = 0; i < 40; ++i) dats.emplace(sprintf("v%02d", i), int32_t{i});
  UpdateGlRtd(publisher, dats);
  EXPECT_EQ(server.run({"GET", "v39"}), "39");
  EXPECT_EQ(server.run({"DBSIZE"}), "40");

  // A frozen server costs at most one command time-out per reply (40 × 300 ms otherwise).
  server.pause();
  auto t0 = std::chrono::steady_clock::now();
  UpdateGlRtd(publisher, dats);
  auto spent = std::chrono::steady_clock::now() - t0;
  server.resume();
  EXPECT_LT(spent, 10 * kRedisCommandTimeout);
}

TEST_F(RedisLink, MirroredValuesArriveAgainAfterRedisRestarts) {
  test::RedisServer server;
  client = std::make_shared<RedisClient>(server.addr(), 0, "", RedisOnConnect{},
                                         RedisTiming{250ms, 300ms, 200ms});
  Rtd store;
  std::unique_ptr<RedisSubscriber> sub = client->subscribe(RtdChannels({"l1", "l2"}));
  std::thread mirror([&] { MirrorRtdMessages(*sub, store); });

  // Published until the store shows the value.
  auto publishUntilStored = [&](const std::string& channel, const std::string& key, int32_t v) {
    return test::publishUntil(server, channel, key + "=" + std::to_string(v),
                              [&] { return store.Get(key) == std::optional<RtdValue>(v); });
  };
  EXPECT_TRUE(publishUntilStored("topic:rtd", "x1", 1));
  server.stop();
  server.start();
  EXPECT_TRUE(publishUntilStored("topic:rtd:l3", "x2", 2));
  EXPECT_EQ(server.run({"PUBLISH", "topic:rtd:l1", "x3=3"}), "0") << "own boiler not mirrored";

  sub->stop();
  mirror.join();
}

}  // namespace
}  // namespace tovrik
