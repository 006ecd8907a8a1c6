// The plant's shape for the display, from glList and the access rule.
#include "httpd_plant.h"

#include "gl.h"
#include "httpd.h"
#include "platform/json_text.h"

namespace tovrik {

void hdlr_plant(HttpResponse& res, const HttpRequest& req) {
  res.setHeader("Access-Control-Allow-Origin", "*");
  const std::string client = ClientAddress(req);
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("boilers");
  w.beginArray();
  // glList may be read only once the master has filled it; before that there is nothing to
  // show, and the display asks again.
  if (glListReady()) {
    for (const auto& gl : glList) {
      w.beginObject();
      w.key("addr");
      w.value(static_cast<int>(gl->addr()));
      w.key("bpq");
      w.beginArray();
      for (const auto& b : gl->bpqList()) {
        if (!b) continue;
        w.beginObject();
        w.key("mc");
        w.value(b->mc);
        w.key("sb");
        w.value(b->sbdm);
        w.endObject();
      }
      w.endArray();
      w.key("gl");
      w.value(gl->code());
      w.endObject();
    }
  }
  w.endArray();
  w.key("client");
  w.value(client);
  w.key("control");
  // The same rule the control routes apply. Asking is no control request: the event log
  // records nothing for it.
  w.value(httpd.IsAllow(RequestHost(req), client));
  w.endObject();
  res.status = 200;
  res.setContent(out, "application/json");
}

}  // namespace tovrik
