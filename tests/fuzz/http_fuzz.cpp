// HTTP requests through the controller's route table: the first line is the request target
// (path and query; the path is percent-decoded as the service does), the second the method, the
// third an If-Modified-Since value, the rest a URL-encoded form body. The client is a foreign
// address, so the control routes answer with their refusal and never reach the bus.
#include "fuzz_support.h"
#include "platform/http_message.h"
#include "platform/http_mux.h"
#include "platform/static_files.h"
#include "route_table.h"

using namespace tovrik;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [target, rest] = fuzz::firstLine(fuzz::asText(data, size));
  auto [method, rest2] = fuzz::firstLine(rest);
  auto [since, body] = fuzz::firstLine(rest2);
  HttpRequest req;
  req.method = method.empty() ? "GET" : std::string(method);
  req.target = std::string(target);
  req.path = decodeUrlPath(target.substr(0, target.find('?')));
  req.body = std::string(body);
  req.remoteAddr = "192.0.2.7";
  req.addHeader("Content-Type", "application/x-www-form-urlencoded");
  if (!since.empty()) req.addHeader("If-Modified-Since", std::string(since));
  HttpResponse res;
  fuzz::routeTable().serve(req, res);
  fuzz::readStreamed(res);

  FormValues form;
  (void)parseForm(req, form);
  (void)formValue(form, "gl");
  (void)escapePath(req.path);
  (void)htmlEscape(req.path);
  (void)cleanPath(req.path);
  (void)parseHttpDate(since);
  (void)sniffContentType(body);
  return 0;
}
