// Control requests from Redis: the subscriber of "gl_ctrl_req" and the interpreter of one
// request text, which finds the boiler and inverter and sets a frequency, a limit, or
// starts or stops the drive.
#include <optional>

#include "plant/gl.h"
#include "platform/logs.h"
#include "services/plant_alarms.h"
#include "services/updata.h"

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

// A request has nobody to answer, so an operation that failed (refused by the start/stop rate
// limit, no port, a board that did not acknowledge) is told in the error log, as the HTTP
// route tells it beside its reply.
void reportFailure(const std::string& gldm, std::string_view sbdm, std::string_view action,
                   const Error& err) {
  if (err) LOGERR_PRINTLN("控制失败:", gldm, sbdm, action, err);
}

// The event of a request refused before any operation, with the console's words for it.
void refused(PlantAlarms& alarms, const std::string& gldm, const std::string& sbdm,
             const std::string& action, const std::string& value, const std::string& why) {
  alarms.Refused(kEventSourceRedis, gldm, sbdm, action, value, why);
}

}  // namespace

bool Deal_gl_ctrl(const CtrlTarget& to, const std::string& msg) {
  const std::vector<std::string_view> fields = splitAt(msg, ",");
  if (fields.size() < 2) return false;

  const std::vector<std::string_view> target = splitAt(fields[0], "_");
  std::string gldm, sbdm;
  if (target.size() >= 2) {
    gldm = target[0];
    sbdm = target[1];
  } else {
    sbdm = target[0];
  }
  for (const auto& fixed : kFixedBpqs)
    if (sbdm == fixed.sbdm) gldm = fixed.gldm;

  const std::string_view action = fields[1];
  // The journal's names of the actions, which the event log shares with the HTTP route.
  const std::string actionName = action == "mbpl" ? "sdpl" : std::string(action);
  const std::string valueText = fields.size() >= 3 ? std::string(fields[2]) : "";
  GuoLu* gl = GetGuoLuByCode(to.boilers, gldm);
  if (!gl) {
    consolePrintln("Warn:No gl:", gldm);
    refused(to.alarms, gldm, sbdm, actionName, valueText, "Warn:No gl: " + gldm);
    return false;
  }
  if (!gl->GetBpq(sbdm)) {
    consolePrintln("Warn:No bpq:", gldm, sbdm);
    refused(to.alarms, gldm, sbdm, actionName, valueText, joinSpaced("Warn:No bpq:", gldm, sbdm));
    return false;
  }

  if (action == "mbpl" || action == "sxpl" || action == "xxpl") {
    if (fields.size() < 3) {
      consolePrintln("Err:No pl");
      refused(to.alarms, gldm, sbdm, actionName, valueText, "Err:No pl");
      return false;
    }
    std::optional<int32_t> pl = parseInt32(fields[2]);
    if (!pl) {
      consolePrintln("Err:invalid pl:", fields[2]);
      refused(to.alarms, gldm, sbdm, actionName, valueText,
              joinSpaced("Err:invalid pl:", fields[2]));
      return false;
    }
    // The setting journals itself in its turn, whatever the bus said: the value is the
    // operator's intent. Only a value no setting can take is refused, with nothing sent or
    // journalled. A setting missing from the journal would be undone by the next start's
    // replay, and a request has nobody to answer: the error log is where that failure is
    // told (the report of the journal file's outage gives the reason).
    Error err = action == "mbpl"   ? gl->SetBpqSdpl(sbdm, *pl)
                : action == "sxpl" ? gl->SetBpqSxpl(sbdm, *pl)
                                   : gl->SetBpqXxpl(sbdm, *pl);
    if (err.is(ErrBadPl)) {
      refused(to.alarms, gldm, sbdm, actionName, valueText, err.text());
      consolePrintln(ErrBadPl, msg);
      return false;
    }
    to.alarms.Command(kEventSourceRedis, gldm, sbdm, actionName, valueText, err);
    if (err.is(ErrNotJournalled))
      LOGERR_PRINTLN("控制请求未记入控制日志，重启后不会恢复:", msg, ErrNotJournalled);
    // The operation's own failure, when it failed too (then joined to the journal's).
    if (err && err != ErrNotJournalled) reportFailure(gldm, sbdm, action, err);
    return true;
  }
  if (action == "stop" || action == "start") {
    Error err = action == "stop" ? gl->StopDev(sbdm) : gl->StartDev(sbdm);
    reportFailure(gldm, sbdm, action, err);
    to.alarms.Command(kEventSourceRedis, gldm, sbdm, actionName, "", err);
    return true;
  }
  return true;  // an unknown action is accepted and does nothing
}

void Subscribe_ctrl(RedisSubscriber& sub, const CtrlTarget& target) {
  while (std::optional<RedisMessage> msg = NextMessage(sub)) {
    if (msg->channel == kCtrlChannel)
      (void)Deal_gl_ctrl(target, msg->payload);
    else
      consolePrintln(msg->channel, msg->pattern, msg->payload);
  }
}

void Subscribe_ctrl(RedisClient& client, const CtrlTarget& target, std::stop_token stop) {
  std::unique_ptr<RedisSubscriber> sub = client.subscribe({kCtrlChannel});
  std::stop_callback unsubscribe(stop, [&sub] { sub->stop(); });
  Subscribe_ctrl(*sub, target);
}

}  // namespace tovrik
