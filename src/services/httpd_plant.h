// The plant's shape for the display: the boilers this controller polls with their inverters
// and the names the configuration gives them, and whether the asking client may send
// control requests. Read-only and cheap: nothing here touches the bus.
#pragma once

#include "platform/http_message.h"

namespace tovrik {

struct HttpServer;

// ctx + "/plant": {"boilers":[{"addr":1,"bpq":[{"mc":"循环泵","sb":"1"},…],"gl":"l1"},…],
// "client":"<address>","control":true|false}, from the server's boilers (none: an empty
// list) and its access rule.
void hdlr_plant(const HttpServer& srv, HttpResponse& res, const HttpRequest& req);

}  // namespace tovrik
