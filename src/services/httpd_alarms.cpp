// The alarm and event routes over the alarm service.
#include "services/httpd_alarms.h"

#include <optional>

#include "platform/json_text.h"
#include "platform/text.h"
#include "services/alarm_event_json.h"
#include "services/httpd.h"
#include "services/httpd_handlers.h"
#include "services/plant_alarms.h"

namespace tovrik {

namespace {

// Answers the alarm list, acknowledgement and event log requests by translating HTTP parameters
// into calls on the server's `PlantAlarms` and its results into JSON. The handlers keep no state
// of their own. Their helpers write the error reply themselves and return null or nullopt, so a
// handler must return at once on either, or it would overwrite that reply. Acknowledgement alone
// changes anything, and so passes the access rule and the method check before it reaches the
// alarms.
const char* const kJson = "application/json";

void answerJson(HttpResponse& res, const std::string& json) {
  res.setHeader("Access-Control-Allow-Origin", "*");
  res.status = 200;
  res.setContent(json, kJson);
}

void answerText(HttpResponse& res, int status, const std::string& text) {
  res.setHeader("Access-Control-Allow-Origin", "*");
  res.status = status;
  res.setContent(text, kTextPlain);
}

// The time span of a history query: "from" (default 0) and "to" (default now), unix
// seconds. nullopt after a 400 for a parameter that is no number.
struct Span {
  int64_t from = 0, to = 0;
};
std::optional<Span> timeSpan(const FormValues& params, HttpResponse& res) {
  Span span{0, unixSeconds(systemNow())};
  // Each pair points into `span`, so a parsed number lands in its field directly. "from" is
  // checked first: when both are malformed, the 400 names only "from".
  for (auto [name, into] : {std::pair{"from", &span.from}, std::pair{"to", &span.to}}) {
    const std::string text = formValue(params, name);
    // An absent or empty parameter keeps its default: "to=500" alone gives the span 0 to 500.
    if (text.empty()) continue;
    std::optional<int64_t> n = parseDecimal(text);
    // Tests whether a number was parsed, not its value, so "from=0" is accepted.
    if (!n) {
      answerText(res, 400, std::string("参数无效:") + name + text);
      return std::nullopt;
    }
    *into = *n;
  }
  return span;
}

// The server's alarms; null after a 503 when it has none.
PlantAlarms* alarmsOf(const HttpServer& srv, HttpResponse& res) {
  if (!srv.deps.alarms) answerText(res, 503, "报警服务未启用");
  return srv.deps.alarms;
}

}  // namespace

void hdlr_alarms(const HttpServer& srv, HttpResponse& res, const HttpRequest& req) {
  PlantAlarms* alarms = alarmsOf(srv, res);
  if (!alarms) return;
  const FormValues params = requestParams(req);
  // Either parameter alone makes this a history query; "from=" with no value counts as absent.
  if (formValue(params, "from").empty() && formValue(params, "to").empty()) {
    answerJson(res, alarmListsJson(alarms->Active(), alarms->Recent()));
    return;
  }
  std::optional<Span> span = timeSpan(params, res);
  if (!span) return;
  auto [list, err] = alarms->AlarmHistory(span->from, span->to);
  if (err) {
    answerText(res, 500, "报警记录查询失败:" + err.text());
    return;
  }
  answerJson(res, alarmsJson(list));
}

void hdlr_alarms_ack(const HttpServer& srv, HttpResponse& res, const HttpRequest& req) {
  // Set ahead of the checks because `allowControl` and `IllegualAguments` write their refusals
  // without this header.
  res.setHeader("Access-Control-Allow-Origin", "*");
  if (!allowControl(srv, res, req)) return;
  // A link followed or a page prefetched must not acknowledge anything.
  if (req.method != "POST") {
    res.setHeader("Allow", "POST");
    answerText(res, 405, "只接受POST请求");
    return;
  }
  PlantAlarms* alarms = alarmsOf(srv, res);
  if (!alarms) return;
  const FormValues params = requestParams(req);
  const std::string id = formValue(params, "id");
  const std::string client = ClientAddress(req);
  // Stays 0 for an alarm acknowledged earlier, so repeating a request answers 200 with {"acked":0}
  // rather than an error.
  size_t acked = 0;
  if (id == "all") {
    acked = alarms->AckAll(client);
  } else {
    std::optional<int64_t> n = parseDecimal(id);
    if (!n) {
      srv.IllegualAguments(res, req, "参数无效:id" + id);
      return;
    }
    switch (alarms->Ack(*n, client)) {
      case AlarmStore::AckResult::kAcked:
        acked = 1;
        break;
      case AlarmStore::AckResult::kAlreadyAcked:
        break;
      case AlarmStore::AckResult::kNoSuchAlarm:
        answerText(res, 404, "无此报警:" + id);
        return;
    }
  }
  std::string json;
  JsonWriter w(json);
  w.beginObject();
  w.key("acked");
  w.value(acked);
  w.endObject();
  answerJson(res, json);
}

void hdlr_events(const HttpServer& srv, HttpResponse& res, const HttpRequest& req) {
  PlantAlarms* alarms = alarmsOf(srv, res);
  if (!alarms) return;
  const FormValues params = requestParams(req);
  // With neither parameter the span runs from 0 to now; unlike the alarms route, there is no
  // separate current view.
  std::optional<Span> span = timeSpan(params, res);
  if (!span) return;
  auto [list, err] = alarms->Events(span->from, span->to, formValue(params, "gl"));
  if (err) {
    answerText(res, 500, "事件记录查询失败:" + err.text());
    return;
  }
  answerJson(res, eventsJson(list));
}

}  // namespace tovrik
