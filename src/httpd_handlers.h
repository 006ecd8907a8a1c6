// The handlers behind the data and control routes of the HTTP service: the live data as
// JSON, inverter start, stop and frequency commands, the raw pass-through of bus commands
// and the cached weather. Each takes the response and the request.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/http_message.h"
#include "platform/http_mux.h"

namespace tovrik {

// The largest reply a raw bus command may wait for; the longest board reply is 23 bytes.
inline constexpr long long kTxCmdMaxReplyLen = 256;

// Query and form parameters by name, the body's values before the query's, so the first
// value of a name is the one that counts. A malformed escape costs only the pairs it spoils.
FormValues requestParams(const HttpRequest& req);
// The access rule of the control routes: true when the client may use them; otherwise the
// response is already the refusal, 403 with refusedControlText.
bool allowControl(HttpResponse& res, const HttpRequest& req);
// "您的IP【<client>】未授权此操作，请联系管理员"
std::string refusedControlText(const std::string& client);

// ctx + "/rtd" and ctx + "/gl_settings": the store's JSON dump.
void hdlr_get_gl_rtds(HttpResponse& res, const HttpRequest& req);
// ctx + "/bpq": start, stop and frequency settings of one inverter, for allowed clients.
void hdlr_bpqkz(HttpResponse& res, const HttpRequest& req);
// ctx + "/tx": sends the hex bytes of "cmd" on the bus and shows the reply, for allowed
// clients.
void hdlr_txcmd(HttpResponse& res, const HttpRequest& req);
// ctx + "/weather": the cached weather record, its report time as Last-Modified.
void http_hdlr_weather(HttpResponse& res, const HttpRequest& req);

}  // namespace tovrik
