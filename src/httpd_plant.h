// The plant's shape for the display: the boilers this controller polls with their inverters
// and the names the configuration gives them, and whether the asking client may send
// control requests. Read-only and cheap: nothing here touches the bus.
#pragma once

#include "platform/http_message.h"

namespace tovrik {

// ctx + "/plant": {"boilers":[{"addr":1,"bpq":[{"mc":"循环泵","sb":"1"},…],"gl":"l1"},…],
// "client":"<address>","control":true|false}. Until the master has built the boilers the
// list is empty.
void hdlr_plant(HttpResponse& res, const HttpRequest& req);

}  // namespace tovrik
