// The handlers behind the data and control routes of the HTTP service: the live data as
// JSON, inverter start, stop and frequency commands, the raw pass-through of bus commands
// and the cached weather. Each takes the server whose sources and access rule it uses (its
// `deps`), the response and the request.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/http_message.h"
#include "platform/http_mux.h"

namespace tovrik {

struct HttpServer;

// The largest reply a raw bus command may wait for; the longest board reply is 23 bytes.
inline constexpr long long kTxCmdMaxReplyLen = 256;

// Query and form parameters by name, the body's values before the query's, so the first
// value of a name is the one that counts. A malformed escape costs only the pairs it spoils.
FormValues requestParams(const HttpRequest& req);
// The access rule of the control routes: true when the client may use them; otherwise the
// response is already the refusal, 403 with refusedControlText.
bool allowControl(const HttpServer& srv, HttpResponse& res, const HttpRequest& req);
// "您的IP【<client>】未授权此操作，请联系管理员"
std::string refusedControlText(const std::string& client);

// ctx + "/rtd" and ctx + "/gl_settings": the store's JSON dump ("{}" without a store).
void hdlr_get_gl_rtds(const HttpServer& srv, HttpResponse& res, const HttpRequest& req);
// ctx + "/bpq": start, stop and frequency settings of one inverter of the server's boilers,
// for allowed clients; each command is recorded with the server's alarms.
void hdlr_bpqkz(const HttpServer& srv, HttpResponse& res, const HttpRequest& req);
// ctx + "/tx": sends the hex bytes of "cmd" on the server's link and shows the reply, for
// allowed clients. Without a link nothing comes back, as from a link without a port.
void hdlr_txcmd(const HttpServer& srv, HttpResponse& res, const HttpRequest& req);
// ctx + "/weather": the cached weather record, its report time as Last-Modified; empty
// without a weather store, as before the first fetch.
void http_hdlr_weather(const HttpServer& srv, HttpResponse& res, const HttpRequest& req);

}  // namespace tovrik
