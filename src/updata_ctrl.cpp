// Control requests from Redis: the subscriber of "gl_ctrl_req" and the interpreter of one
// request text, which finds the boiler and inverter and sets a frequency, a limit, or
// starts or stops the drive.
#include <charconv>
#include <optional>

#include "gl.h"
#include "logs.h"
#include "updata.h"

namespace tovrik {

namespace {

constexpr const char* kCtrlChannel = "gl_ctrl_req";

// Drives wired to a boiler other than the one their requests name.
struct FixedBpq {
  const char* sbdm;
  const char* gldm;
};
constexpr FixedBpq kFixedBpqs[] = {
    {"xhb1", "l4"},
    {"xhb2", "l5"},
    {"xhb3", "l4"},
};

std::vector<std::string> splitAll(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// Optional sign, digits only, within 32 bits.
std::optional<int32_t> decimalInt32(const std::string& s) {
  const char* b = s.data();
  const char* e = b + s.size();
  bool negative = false;
  if (b != e && (*b == '+' || *b == '-')) negative = *b++ == '-';
  if (b == e || *b < '0' || *b > '9') return std::nullopt;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || ptr != e) return std::nullopt;
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v);
}

}  // namespace

bool Deal_gl_ctrl(const std::string& msg) {
  const std::vector<std::string> fields = splitAll(msg, ',');
  if (fields.size() < 2) return false;

  const std::vector<std::string> target = splitAll(fields[0], '_');
  std::string gldm, sbdm;
  if (target.size() >= 2) {
    gldm = target[0];
    sbdm = target[1];
  } else {
    sbdm = target[0];
  }
  for (const auto& fixed : kFixedBpqs)
    if (sbdm == fixed.sbdm) gldm = fixed.gldm;

  GuoLu* gl = GetGuoLuByCode(gldm);
  if (!gl) {
    consolePrintln("Warn:No gl:", gldm);
    return false;
  }
  if (!gl->GetBpq(sbdm)) {
    consolePrintln("Warn:No bpq:", gldm, sbdm);
    return false;
  }

  const std::string& action = fields[1];
  if (action == "mbpl" || action == "sxpl" || action == "xxpl") {
    if (fields.size() < 3) {
      consolePrintln("Err:No pl");
      return false;
    }
    std::optional<int32_t> pl = decimalInt32(fields[2]);
    if (!pl) {
      consolePrintln("Err:invalid pl:", fields[2]);
      return false;
    }
    // The setting journals itself in its turn, whatever the bus said: the value is the
    // operator's intent. Only a value no setting can take is refused, with nothing sent or
    // journalled. A setting missing from the journal would be undone by the next start's
    // replay, and a request has nobody to answer: the error log is where that failure is
    // told (the append's own record beside it gives the reason).
    Error err = action == "mbpl"   ? gl->SetBpqSdpl(sbdm, *pl)
                : action == "sxpl" ? gl->SetBpqSxpl(sbdm, *pl)
                                   : gl->SetBpqXxpl(sbdm, *pl);
    if (err.is(ErrBadPl)) {
      consolePrintln(ErrBadPl, msg);
      return false;
    }
    if (err.is(ErrNotJournalled))
      LOGERR_PRINTLN("控制请求未记入控制日志，重启后不会恢复:", msg, err);
    return true;
  }
  if (action == "stop") {
    (void)gl->StopDev(sbdm);
    return true;
  }
  if (action == "start") {
    (void)gl->StartDev(sbdm);
    return true;
  }
  return true;  // an unknown action is accepted and does nothing
}

void Subscribe_ctrl(RedisSubscriber& sub) {
  while (std::optional<RedisMessage> msg = NextMessage(sub)) {
    if (msg->channel == kCtrlChannel)
      (void)Deal_gl_ctrl(msg->payload);
    else
      consolePrintln(msg->channel, msg->pattern, msg->payload);
  }
}

void Subscribe_ctrl(std::stop_token stop) {
  if (!waitGlListReady(stop)) return;
  ConnectRedis();
  std::unique_ptr<RedisSubscriber> sub = rdsc->subscribe({kCtrlChannel});
  std::stop_callback unsubscribe(stop, [&sub] { sub->stop(); });
  Subscribe_ctrl(*sub);
}

}  // namespace tovrik
