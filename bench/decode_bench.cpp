// Hot paths of the bus cycle and the data routes: decoding and correcting one 23-byte
// fixed-read reply, the thermocouple conversion, and the dump of a 2,000-key store (cached
// and freshly encoded).
#include <benchmark/benchmark.h>

#include "plant/rdoReader.h"
#include "plant/reply_decoder.h"
#include "plant/rtd.h"
#include "platform/logs.h"

namespace tovrik {
namespace {

// Normal mode discards the debug log; measure that mode.
void quietDebugLog() {
  debugLog().setSink(nullptr);
}

const std::vector<uint8_t> kReply = {0x01, 0x40, 0x2C, 0x01, 0x15, 0x10, 0x38, 0xFF,
                                     0x38, 0xFF, 0x90, 0x90, 0x12, 0x34, 0x00, 0x80,
                                     0xAA, 0x55, 0x01, 0x02, 0x03, 0xC4, 0x0B};
const char* kHeader =
    "2-,l1_glgs_wd:2,l1_t1:2,l1_glhs_wd:2,l1_gls_ll:2u,1,l1_yx_ztw:1u,l1_bj_ztw:2U,"
    "l1_p1_pl:2,l1_p2_pl:2I,l1_t2:2,2-";

void BM_DecodeAndCorrect(benchmark::State& state) {
  quietDebugLog();
  (void)RdoTable();
  const ResHdr hdr = ResHdr::Parse(kHeader);
  const FormularMap formular = {
      {"l1_glgs_wd", "+5"}, {"l1_glhs_wd", "*11,/10"}, {"l1_t1", "+0"}, {"l1_t2", "*2,-5"}};
  const std::string rdoDats = "l1_t1,l1_t2";
  ErrTimesMap errtimes;
  DatMap out;
  for (auto _ : state) {
    Error err = DecodeDat(kReply.data(), kReply.size(), hdr, out, errtimes, 5);
    CorrectDats(out, formular, rdoDats);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(out);
  }
  if (hdr.items.size() != 12 || out.size() != 16) state.SkipWithError("unexpected decode");
}
BENCHMARK(BM_DecodeAndCorrect);

void BM_CalcRdoWd(benchmark::State& state) {
  quietDebugLog();
  (void)RdoTable();
  int v = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(CalcRdoWd(v));
    v = (v + 7919) % 54000;
  }
}
BENCHMARK(BM_CalcRdoWd);

void fill(Rtd& rtd) {
  for (int b = 1; b <= 4; ++b)
    for (int i = 0; i < 500; ++i) {
      std::string key = "l" + std::to_string(b) + "_item_" + std::to_string(i);
      if (i % 10 == 0)
        rtd.Set(key + "_rtime", "2019-11-07T12:00:00+08:00");
      else
        rtd.Set(key, int32_t{i * 37 - 5000});
    }
}

void BM_StringJsonCached(benchmark::State& state) {
  Rtd rtd;
  fill(rtd);
  rtd.StringJsonShared();
  for (auto _ : state) benchmark::DoNotOptimize(rtd.StringJsonShared());
}
BENCHMARK(BM_StringJsonCached);

void BM_StringJsonFresh(benchmark::State& state) {
  Rtd rtd;
  fill(rtd);
  int32_t n = 0;
  for (auto _ : state) {
    rtd.Set("l1_item_1", ++n);  // every dump follows a change
    benchmark::DoNotOptimize(rtd.StringJsonShared());
  }
}
BENCHMARK(BM_StringJsonFresh);

}  // namespace
}  // namespace tovrik
