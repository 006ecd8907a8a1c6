// The data and control handlers of the HTTP service. Control requests reach the
// boilers through the inverter operations and the bus link, which guard their
// own state; every operator action leaves a record in the control journal,
// which start-up replays.
#include "services/httpd_handlers.h"

#include <algorithm>
#include <map>
#include <vector>

#include "bus/frame.h"
#include "bus/link.h"
#include "plant/bpqkz_log.h"
#include "plant/gl.h"
#include "plant/rtd.h"
#include "platform/http_mux.h"
#include "platform/json_text.h"
#include "platform/logs.h"
#include "platform/text.h"
#include "services/httpd.h"
#include "services/plant_alarms.h"
#include "services/tqyb.h"

namespace tovrik {

namespace {

const char* const kJson = "application/json";

void setOrigin(HttpResponse& res) {
  res.setHeader("Access-Control-Allow-Origin", "*");
}

std::optional<Bytes> decodeHex(const std::string& text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

// One frequency parameter of a "chg" request.
struct FreqParam {
  const char* param;  // request parameter
  const char* name;   // reply line and journal action
  Error (GuoLu::*apply)(const std::string&, int);
};
// The order in which a "chg" request applies its values.
constexpr FreqParam kFreqParams[] = {
    {"sdpln", "sdpl", &GuoLu::SetBpqSdpl},
    {"xxpln", "xxpl", &GuoLu::SetBpqXxpl},
    {"sxpln", "sxpl", &GuoLu::SetBpqSxpl},
};

// The event log's name of a request's action: the journal's for start and stop, the
// request's own otherwise.
std::string actionName(const std::string& dz) {
  return dz == "qd" ? "start" : dz == "tz" ? "stop" : dz;
}

}  // namespace

FormValues requestParams(const HttpRequest& req) {
  FormValues form;
  if (Error err = parseForm(req, form)) DLOG_PRINTLN("http form:", req.path, err);
  // Fields of a multipart body come before the query's, as a form body's do.
  std::map<std::string, std::vector<std::string>> fields;
  for (MultipartPart& part : parseMultipart(req)) {
    if (part.filename.empty()) fields[part.name].push_back(std::move(part.content));
  }
  for (auto& [name, values] : fields) {
    auto& list = form[name];
    list.insert(list.begin(), values.begin(), values.end());
  }
  return form;
}

std::string refusedControlText(const std::string& client) {
  return sprintf("您的IP【%s】未授权此操作，请联系管理员", client);
}

bool allowControl(const HttpServer& srv, HttpResponse& res, const HttpRequest& req) {
  const std::string client = ClientAddress(req);
  if (srv.IsAllow(RequestHost(req), client)) return true;
  res.status = 403;
  res.setContent(refusedControlText(client), kTextPlain);
  return false;
}

void hdlr_get_gl_rtds(const HttpServer& srv, HttpResponse& res, const HttpRequest& /*req*/) {
  setOrigin(res);
  res.status = 200;
  res.setContent(srv.deps.store ? *srv.deps.store->StringJsonShared() : std::string("{}"), kJson);
}

void hdlr_bpqkz(const HttpServer& srv, HttpResponse& res, const HttpRequest& req) {
  setOrigin(res);
  // Every command leaves an event: who sent it, what it asked for and what came of it.
  const std::string client = ClientAddress(req);
  auto refused = [&](const std::string& gl, const std::string& sb, const std::string& action,
                     const std::string& value, const std::string& why) {
    if (srv.deps.alarms) srv.deps.alarms->Refused(client, gl, sb, action, value, why);
  };
  if (!allowControl(srv, res, req)) {
    const FormValues params = requestParams(req);
    refused(formValue(params, "gl"), formValue(params, "sb"), actionName(formValue(params, "dz")),
            "", refusedControlText(client));
    return;
  }
  const FormValues params = requestParams(req);
  const std::string gl = formValue(params, "gl");
  const std::string sb = formValue(params, "sb");
  const std::string dz = formValue(params, "dz");
  if (gl.empty() || sb.empty() || dz.empty()) {
    refused(gl, sb, actionName(dz), "", "参数缺失");
    srv.IllegualAguments(res, req, "参数缺失");
    return;
  }
  GuoLu* boiler = srv.deps.boilers ? GetGuoLuByCode(*srv.deps.boilers, gl) : nullptr;
  if (!boiler) {
    refused(gl, sb, actionName(dz), "", "锅炉代码错误：" + gl);
    srv.IllegualAguments(res, req, "锅炉代码错误：" + gl);
    return;
  }

  // Each operation is carried out, its reply line written and its journal record appended.
  // When the operation failed, or its record could not be kept (the next start would not
  // replay it), the reply ends with the failure's text, both when both failed, which also
  // goes to the error log.
  std::string body;
  auto endsInFailure = [&](const char* action, const Error& opErr, const Error& journalErr,
                           const std::string& value = "") {
    const Error err = Error::join(opErr, journalErr);
    if (srv.deps.alarms) srv.deps.alarms->Command(client, gl, sb, action, value, err);
    if (!err) return false;
    LOGERR_PRINTLN("控制失败:", gl, sb, action, err);
    body += err.text();
    return true;
  };
  if (dz == "qd") {
    Error err = boiler->StartDev(sb);
    body += joinSpaced("starting", gl, sb) + "\n";
    if (!endsInFailure("start", err, boiler->Journal(sb, {"start"}))) body += "ok";
  } else if (dz == "tz") {
    Error err = boiler->StopDev(sb);
    body += joinSpaced("stoping", gl, sb) + "\n";
    endsInFailure("stop", err, boiler->Journal(sb, {"stop"}));
  } else if (dz == "chg") {
    // A set frequency above what the board takes went out, and was kept, as the limit: the
    // reply says so in its last line, or in the line before a failure's text.
    bool limited = false;
    auto sayLimited = [&](const char* end) {
      if (limited) body += std::string(kSdplLimitedText) + end;
      limited = false;
    };
    for (const FreqParam& f : kFreqParams) {
      const std::string text = formValue(params, f.param);
      if (text.empty()) continue;
      // A value that is no number, or that no setting can take, ends the request; nothing
      // of it is sent or journalled.
      std::optional<int32_t> pl = parseInt32(text);
      Error err = pl ? (boiler->*f.apply)(sb, *pl) : ErrBadPl;
      if (err.is(ErrBadPl)) {
        refused(gl, sb, f.name, text, ErrBadPl.text());
        // Lines already written have sent the status with them: the message
        // follows them.
        if (body.empty()) {
          srv.IllegualAguments(res, req, ErrBadPl.text());
          return;
        }
        sayLimited("\n");
        body += ErrBadPl.text();
        break;
      }
      body += sprintf("%s %d\n", f.name, *pl);
      if (f.apply == &GuoLu::SetBpqSdpl && SentSdpl(*pl) != *pl && boiler->GetBpq(sb))
        limited = true;
      // A failed value ends the request: the values after it are not applied. The setting
      // has appended its own journal record, in the order it reached the wire; a record it
      // could not keep is its failure (ErrNotJournalled), joined to its own when both failed.
      if (err) sayLimited("\n");
      if (endsInFailure(f.name, err, Error(), text)) break;
    }
    sayLimited("");
  }
  res.status = 200;
  res.setContent(body, kTextPlain);
}

void hdlr_txcmd(const HttpServer& srv, HttpResponse& res, const HttpRequest& req) {
  setOrigin(res);
  // Any bytes go onto the boilers' bus from here: as guarded as the inverter
  // commands.
  if (!allowControl(srv, res, req)) return;
  const FormValues params = requestParams(req);

  // The reply buffer is sized by the client: a number is held to what a board
  // can send.
  const std::string lenText = formValue(params, "len");
  // A huge number is refused like any number out of range, not taken for no number.
  long long expected = 0;
  if (std::optional<int64_t> n = parseDecimal(lenText, Beyond64::kNearestEnd)) {
    if (*n < 0 || *n > kTxCmdMaxReplyLen) {
      srv.IllegualAguments(res, req, "参数无效:len" + lenText);
      return;
    }
    expected = *n;
  }

  const std::string cmd = formValue(params, "cmd");
  if (cmd.empty()) {
    srv.IllegualAguments(res, req, "参数无效:cmd");
    return;
  }
  std::optional<Bytes> request = decodeHex(cmd);
  if (!request) {
    srv.IllegualAguments(res, req, "参数无效:cmd" + cmd);
    return;
  }
  const std::string crc = formValue(params, "crc");
  if (crc == "T" || crc == "t" || crc == "16") {
    request->resize(request->size() + 2);
    SetCrc16(*request);
  }

  Bytes reply(static_cast<size_t>(expected));
  const size_t got =
      srv.deps.link ? std::min(srv.deps.link->SendAndRecv(*request, reply), reply.size()) : 0;

  std::string json;
  JsonWriter w(json);
  w.beginObject();
  w.key("errcode");
  w.value(0);
  w.key("exp");
  w.value(expected);
  w.key("len");
  w.value(got);
  w.key("req");
  w.value(cmd);
  w.key("res");
  w.value(hexText(reply.data(), got));
  w.endObject();
  res.status = 200;
  res.setContent(json, kJson);
}

void http_hdlr_weather(const HttpServer& srv, HttpResponse& res, const HttpRequest& /*req*/) {
  const WeatherCache cache = srv.deps.weather ? srv.deps.weather->Get() : WeatherCache();
  setOrigin(res);
  if (!cache.weather_reporttime.empty()) res.setHeader("Last-Modified", cache.weather_reporttime);
  res.status = 200;
  res.setContent(cache.weather_json, kJson);
}

}  // namespace tovrik
