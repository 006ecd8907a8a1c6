// Start and stop of one inverter. The board takes one byte with the desired running state
// of all the boiler's inverters, so a command repeats the last reported run-status word with
// the inverter's own bit changed. A per-inverter rate limit keeps operators from toggling
// a drive faster than it can follow.
#include "gl.h"
#include "logs.h"
#include "redis_publish.h"
#include "rtd.h"
#include "tx485_requests.h"

namespace tovrik {

const Error ErrStartStopTooOften = Error::make("启停过于频繁，请稍后再试");
const Error ErrStopWithNoYxzt = Error::make("TxErr:stopWithNoYxzt");

namespace {

constexpr auto kStartStopMinGap = std::chrono::seconds(1);

Error startStop(GuoLu& gl, const std::string& sbdm, bool start) {
  if (!gl.bpqStartStopCache.tryRecord(sbdm, gl.deps.now(), kStartStopMinGap))
    return ErrStartStopTooOften;
  Bpq* b = gl.GetBpq(sbdm);
  if (!b) return errNoSuchBpq(sbdm);
  auto [word, available] = gl.GetBpqYxztw();
  if (!available) return ErrStopWithNoYxzt;

  const unsigned w = word;
  const unsigned mask = b->statusBit();
  const unsigned notMask = ~mask & 0xFFu;
  const unsigned next = start ? (w | mask) : (w & notMask);
  MyFileLog& txLog = *gl.deps.txLog;
  if (start)
    txLog.Printf("start %d.%s:%02x,%02x,%02x\n", b->id, sbdm, w, mask, next);
  else
    txLog.Printf("stop %d.%s:%02x,%02x,%02x,%02x\n", b->id, sbdm, w, mask, notMask, next);

  if (Error err = TxFc30(*gl.deps.link, txLog, gl.addr, kFcStartStop, static_cast<int>(next)))
    return err;

  b->anzt_stopped = !start;
  const std::string key = sprintf("%s_%s_stoped", gl.code, sbdm);
  gl.deps.store->Set(key, !start);
  gl.deps.redis->set(key, redisText(!start), kStatusKeyTtl);
  return {};
}

}  // namespace

Error GuoLu::StartDev(const std::string& sbdm) {
  return startStop(*this, sbdm, true);
}

Error GuoLu::StopDev(const std::string& sbdm) {
  return startStop(*this, sbdm, false);
}

}  // namespace tovrik
