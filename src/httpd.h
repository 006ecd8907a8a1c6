// The HTTP service record: listen address, home directory of the plant pages, context path
// of every route, and the allowlist of clients that may send control requests.
#pragma once

#include <set>
#include <string>

#include "platform/error.h"

namespace tovrik {

struct HttpServer {
  std::string addr = ":80";
  std::string home = "html";
  std::string ctx = "/gl";
  std::set<std::string> bmd;

  // Takes "host:port/context" from the command line; "格式错误" when the text is not of
  // that form, leaving the record unchanged.
  Error Set(const std::string& value);
  // addr, ctx, "@", home run together (":80/gl@html").
  std::string String() const;
};

extern HttpServer httpd;

}  // namespace tovrik
