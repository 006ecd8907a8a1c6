// The HTTP service record and its command-line form.
#include "httpd.h"

#include <regex>

namespace tovrik {

HttpServer httpd;

Error HttpServer::Set(const std::string& value) {
  static const Error kBadForm = Error::make("格式错误");
  static const std::regex form(R"(^([\w.-]*:\d+)([\w/]*)$)");
  std::smatch m;
  if (!std::regex_match(value, m, form)) return kBadForm;
  addr = m[1].str();
  ctx = m[2].str();
  return Error();
}

std::string HttpServer::String() const { return addr + ctx + "@" + home; }

}  // namespace tovrik
