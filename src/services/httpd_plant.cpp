// The plant's shape for the display, from the server's boilers and its access rule.
#include "services/httpd_plant.h"

#include "plant/gl.h"
#include "platform/json_text.h"
#include "services/httpd.h"

namespace tovrik {

void hdlr_plant(const HttpServer& srv, HttpResponse& res, const HttpRequest& req) {
  res.setHeader("Access-Control-Allow-Origin", "*");
  const std::string client = ClientAddress(req);
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("boilers");
  w.beginArray();
  if (srv.deps.boilers) {
    for (const auto& gl : *srv.deps.boilers) {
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
  w.value(srv.IsAllow(RequestHost(req), client));
  w.endObject();
  res.status = 200;
  res.setContent(out, "application/json");
}

}  // namespace tovrik
