// Start and stop of one inverter, and the rate limit's table of times by device code.
#include "plant/gl_startstop.h"

#include "bus/tx485_requests.h"
#include "plant/gl_config.h"
#include "plant/gl_settings.h"
#include "plant/redis_publish.h"
#include "plant/rtd.h"
#include "platform/logs.h"

namespace tovrik {

const Error ErrStartStopTooOften = Error::make("启停过于频繁，请稍后再试");
const Error ErrStopWithNoYxzt = Error::make("TxErr:stopWithNoYxzt");

namespace {

constexpr auto kStartStopMinGap = std::chrono::seconds(1);

}  // namespace

// ---- TimeByCode ------------------------------------------------------------------------

std::optional<WallTime> TimeByCode::get(const std::string& code) const {
  std::lock_guard g(mu_);
  auto it = times_.find(code);
  if (it == times_.end()) return std::nullopt;
  return it->second;
}

void TimeByCode::set(const std::string& code, WallTime t) {
  std::lock_guard g(mu_);
  times_[code] = t;
}

bool TimeByCode::tryRecord(const std::string& code, WallTime now, WallClock::duration minGap) {
  std::lock_guard g(mu_);
  auto [it, inserted] = times_.try_emplace(code, now);
  if (inserted) return true;
  // A reference time in the future means the wall clock was set back; it must not lock
  // the code out until the clock catches up.
  if (now >= it->second && now - it->second < minGap) return false;
  it->second = now;
  return true;
}

// ---- StartStopControl ------------------------------------------------------------------

Error StartStopControl::startStop(const std::string& sbdm, bool start) {
  if (!bpqStartStopCache_.tryRecord(sbdm, deps_.now(), kStartStopMinGap))
    return ErrStartStopTooOften;
  Bpq* b = config_.GetBpq(sbdm);
  if (!b) return errNoSuchBpq(sbdm);
  auto [word, available] = settings_.GetBpqYxztw();
  if (!available) return ErrStopWithNoYxzt;

  const unsigned w = word;
  const unsigned mask = b->statusBit();
  const unsigned notMask = ~mask & 0xFFu;
  const unsigned next = start ? (w | mask) : (w & notMask);
  MyFileLog& txLog = *deps_.txLog;
  if (start)
    txLog.Printf("start %d.%s:%02x,%02x,%02x\n", b->id, sbdm, w, mask, next);
  else
    txLog.Printf("stop %d.%s:%02x,%02x,%02x,%02x\n", b->id, sbdm, w, mask, notMask, next);

  if (Error err = TxFc30(*deps_.link, txLog, config_.addr(), kFcStartStop, static_cast<int>(next)))
    return err;

  b->anzt_stopped = !start;
  const std::string key = sprintf("%s_%s_stoped", config_.code(), sbdm);
  deps_.store->Set(key, !start);
  deps_.redis->set(key, redisText(!start), kStatusKeyTtl);
  return {};
}

}  // namespace tovrik
