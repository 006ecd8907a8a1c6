// The routes of alarms and events: the active and recent alarms, their history,
// acknowledgement by allowed clients, and the event log. Each reads the alarms of the
// server's deps; without them it answers 503.
#pragma once

#include "platform/http_message.h"

namespace tovrik {

struct HttpServer;

// ctx + "/alarms": {"active":[…],"recent":[…]}; with "from" or "to" (unix seconds) the alarms
// active at some time within them, newest first.
void hdlr_alarms(const HttpServer& srv, HttpResponse& res, const HttpRequest& req);
// ctx + "/alarms/ack", POST, "id" a number or "all", for the clients the control routes
// admit: {"acked":<how many>}.
void hdlr_alarms_ack(const HttpServer& srv, HttpResponse& res, const HttpRequest& req);
// ctx + "/events": from, to (unix seconds), gl: the events newest first, at most 1,000.
void hdlr_events(const HttpServer& srv, HttpResponse& res, const HttpRequest& req);

}  // namespace tovrik
