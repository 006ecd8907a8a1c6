// Output energy of the boilers: the heat output computed from water flow and supply/return
// temperatures, integrated over time into each boiler's total, published to the store and
// Redis, appended once a minute to the boiler's energy file and reloaded from it at start.
#include "plant/gl_energy.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>

#include "plant/gl_config.h"
#include "plant/plant_events.h"
#include "plant/redis_publish.h"
#include "plant/rtd.h"
#include "platform/append_file.h"
#include "platform/logs.h"
#include "platform/os_error.h"
#include "platform/task_table.h"
#include "platform/text.h"

namespace tovrik {

namespace {

// kWh per tonne of water and kelvin, so flow (t/h) x 1.163 x difference (K) is in kW.
constexpr double kWaterHeat = 1.163;

// Power and total vanish from Redis a minute after their last step, like every live value.
constexpr std::chrono::seconds kZscnlExpiry{60};

// Totals loaded from the energy file are checked against this date: an earlier time (the
// zero time included) means the file's time stamps are not to be trusted.
constexpr WallTime kZscnlEpoch = std::chrono::sys_days{std::chrono::year{2019} / 10 / 10};
constexpr const char* kZscnlEpochText = "2019-10-10T00:00:00Z";

std::optional<int64_t> storedInt(const Rtd& store, const std::string& key) {
  auto v = store.Get(key);
  if (!v) return std::nullopt;
  if (auto* i = std::get_if<int32_t>(&*v)) return *i;
  if (auto* i = std::get_if<int64_t>(&*v)) return *i;
  return std::nullopt;
}

// Toward zero, saturating at the 64-bit limits, NaN as 0: an absurd total must never turn
// into undefined behaviour on its way into Redis or the store.
int64_t truncated(double v) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (std::isnan(v)) return 0;
  if (v >= kLimit) return std::numeric_limits<int64_t>::max();
  if (v <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

double secondsBetween(WallTime from, WallTime to) {
  auto d = to - from;
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

// Fixed-width decimal digits at s[at, at+n); nullopt when any is not a digit.
std::optional<int> digits(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// The file's time format, "2019-11-07T12:00:00+08:00" or "...Z", optionally with a
// fraction of a second. nullopt when the text is anything else or the time cannot be
// represented.
std::optional<WallTime> parseIsoTime(std::string_view s) {
  using namespace std::chrono;
  auto Y = digits(s, 0, 4), M = digits(s, 5, 2), D = digits(s, 8, 2);
  auto h = digits(s, 11, 2), m = digits(s, 14, 2), sec = digits(s, 17, 2);
  if (!Y || !M || !D || !h || !m || !sec || s[4] != '-' || s[7] != '-' || s[10] != 'T' ||
      s[13] != ':' || s[16] != ':')
    return std::nullopt;
  if (*h > 23 || *m > 59 || *sec > 59) return std::nullopt;
  year_month_day ymd{year{*Y}, month{static_cast<unsigned>(*M)}, day{static_cast<unsigned>(*D)}};
  if (!ymd.ok()) return std::nullopt;

  size_t at = 19;
  nanoseconds frac{0};
  if (at < s.size() && s[at] == '.') {
    size_t start = ++at;
    int64_t scale = 100'000'000;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      frac += nanoseconds{(s[at] - '0') * scale};
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  seconds offset{0};
  if (at < s.size() && s[at] == 'Z') {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    auto oh = digits(s, at + 1, 2), om = digits(s, at + 4, 2);
    if (!oh || !om || s[at + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = hours{*oh} + minutes{*om};
    if (s[at] == '-') offset = -offset;
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;

  sys_seconds utc = sys_days{ymd} + hours{*h} + minutes{*m} + seconds{*sec} - offset;
  // The wall clock counts nanoseconds in 64 bits: about the years 1678 to 2261.
  constexpr int64_t kRange = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (utc.time_since_epoch().count() > kRange || utc.time_since_epoch().count() < -kRange)
    return std::nullopt;
  return time_point_cast<WallClock::duration>(utc) + duration_cast<WallClock::duration>(frac);
}

// A decimal floating-point number, the whole text; anything else, and a value that is not
// finite, reads as 0 (an "inf" in the file must not become a boiler's total).
double parseTotal(std::string_view s) {
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return 0;
  return v;
}

}  // namespace

ZscnlReading EnergyAccumulator::Now() const {
  PlantEnergyTotal& p = plant();
  std::lock_guard g(p.mu_);
  return {zsc_nl_time_, zsc_nl_kj_, p.kj_};
}

void EnergyAccumulator::Seed(double kj, WallTime base) {
  std::lock_guard g(plant().mu_);
  zsc_nl_kj_ = kj;
  zsc_nl_time_ = base;
}

std::string EnergyAccumulator::File() const {
  return (std::filesystem::path(deps_.dir4Dat) / (config_.code() + "-zscnl.csv"))
      .lexically_normal()
      .string();
}

// ---- integration -----------------------------------------------------------------------

int64_t EnergyAccumulator::Step(Rtd& store, Publisher* redis, const NowFn& now) {
  const std::string& code = config_.code();
  PlantEnergyTotal& p = plant();
  std::optional<int64_t> flow = storedInt(store, code + "_gls_ll");
  std::optional<int64_t> supply, back;
  if (flow) {
    supply = storedInt(store, code + "_glgs_wd");
    back = storedInt(store, code + "_glhs_wd");
  }
  if (!flow || !supply || !back) {
    // The gap without inputs is never integrated: the next step starts from here.
    WallTime t = now();
    {
      std::lock_guard g(p.mu_);
      zsc_nl_time_ = t;
    }
    store.Set(code + "_sc_gl", int32_t{0});
    return 0;
  }

  const double kw =
      (static_cast<double>(*flow) / 10) * kWaterHeat * (static_cast<double>(*supply - *back) / 10);
  double step = 0, total = 0;
  {
    // One reading serves as the end of this step and the start of the next, so no time
    // falls between two steps.
    WallTime t = now();
    std::lock_guard g(p.mu_);
    // A base time that was never set, or one in the future because the wall clock was set
    // back, gives no energy: neither may add or remove years of output in one step.
    double elapsed = zsc_nl_time_ == WallTime{} ? 0 : secondsBetween(zsc_nl_time_, t);
    if (elapsed < 0) elapsed = 0;
    step = elapsed * kw;
    zsc_nl_kj_ += step;
    total = zsc_nl_kj_;
    zsc_nl_time_ = t;
  }

  const int64_t power = truncated(kw);
  const int64_t gj = truncated(total / 1'000'000);
  const int64_t stepKj = truncated(step);
  store.Set(code + "_sc_gl", power);
  store.Set(code + "_sc_nl", gj);

  // One round trip for the three commands: the polling task waits for it.
  int64_t xt = 0;
  if (redis) {
    const KeyValues values = {{code + "_sc_gl", std::to_string(power)},
                              {code + "_sc_nl", std::to_string(gj)}};
    xt = redis->setAllAndIncrBy(values, kZscnlExpiry, "xt_zsc_nl_kj", stepKj).value_or(0);
  }
  {
    std::lock_guard g(p.mu_);
    p.kj_ = xt;
  }
  store.Set("xt_zsc_nl_kj", xt);
  return stepKj;
}

// ---- the energy file -------------------------------------------------------------------

void EnergyAccumulator::Load(const NowFn& now) {
  const std::string path = File();
  PlantEnergyTotal& p = plant();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    int err = errno;
    if (err != ENOENT) consolePrintln(path, "读取文件错误：", pathErrorText("open", path, err));
    consolePrintln("读取总输出能量失败，文件不存在", path);
    ZscnlReading r;
    WallTime t = now();
    {
      std::lock_guard g(p.mu_);
      zsc_nl_time_ = t;
      r = {zsc_nl_time_, zsc_nl_kj_, p.kj_};
    }
    consolePrintln("zsc_nl_time Inited:", config_.code(), isoTime(r.time), r.kj, r.xt);
    return;
  }

  consolePrintln("Init.Zscnl=", path);
  double best = 0;
  WallTime bestTime{};
  {
    std::lock_guard g(p.mu_);
    best = zsc_nl_kj_;
    bestTime = zsc_nl_time_;
  }
  auto take = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;
    // The file holds only what the saver writes (times, numbers and one word), so a plain
    // split at the separator reads a line.
    const std::vector<std::string_view> fields = splitAt(line, ",");
    if (fields.size() < 2) {
      consolePrintln("user@example.com=:", fields);
      return;
    }
    double kj = parseTotal(fields[1]);
    // Strictly greater: of equal totals the first one stays.
    if (kj > best) {
      best = kj;
      bestTime = parseIsoTime(fields[0]).value_or(WallTime{});
    }
  };
  std::string pending;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    pending.append(buf, n);
    size_t from = 0;
    for (size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1)
      take(std::string_view(pending).substr(from, nl - from));
    pending.erase(0, from);
  }
  // A last line without its line feed (an append cut short) still counts, and the start-up
  // record must not be glued to it.
  const bool torn = !pending.empty();
  if (std::ferror(f)) {
    consolePrintln(path, "读取文件错误：", pathErrorText("read", path, errno));
  } else {
    take(pending);
  }
  std::fclose(f);

  if (bestTime < kZscnlEpoch)
    consolePrintln("zsc_nl_time Init:", isoTime(bestTime), kZscnlEpochText);

  ZscnlReading r;
  WallTime t = now();
  {
    std::lock_guard g(p.mu_);
    zsc_nl_kj_ = best;
    // Time during which the system was stopped is never integrated.
    zsc_nl_time_ = t;
    r = {zsc_nl_time_, zsc_nl_kj_, p.kj_};
  }
  std::string record = sprintf("%s,%0.1f,%d,InitedWhenStart\n", isoTime(r.time), r.kj, r.xt);
  AppendFile(path, torn ? "\n" + record : record, deps_.alarms);
  consolePrintln("zsc_nl_time Inited:", isoTime(r.time), r.kj, r.xt);
}

void EnergyAccumulator::Save(std::chrono::milliseconds period, std::stop_token stop,
                             const std::function<void()>& started) {
  const std::string path = File();
  consolePrintln("start SaveZscnl: ", path);
  if (started) started();

  std::mutex mu;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now() + period;
  std::unique_lock lock(mu);
  // Deadlines on the steady clock, so the records keep their minute whatever the wall clock
  // does and however long an append takes.
  // At a stop the total integrated since the last record is written once more, so a restart
  // loses none of it.
  for (;;) {
    cv.wait_until(lock, stop, next, [] { return false; });
    next += period;
    ZscnlReading r = Now();
    AppendFile(path, sprintf("%s,%0.1f,%d\n", isoTime(r.time), r.kj, r.xt), deps_.alarms);
    if (stop.stop_requested()) return;
  }
}

void EnergyAccumulator::StartSaver(TaskTable& tasks, std::chrono::milliseconds period) {
  // The start line is printed again by a run after a fault; only the first is waited for.
  struct Started {
    std::once_flag once;
    std::promise<void> printed;
  };
  auto started = std::make_shared<Started>();
  std::future<void> printed = started->printed.get_future();
  tasks.start("SaveZscnl:" + config_.code(), [this, period, started](std::stop_token stop) {
    Save(period, std::move(stop),
         [&started] { std::call_once(started->once, [&] { started->printed.set_value(); }); });
  });
  // A table that stops meanwhile may never run it.
  while (printed.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
         !tasks.stopRequested()) {
  }
}

}  // namespace tovrik
