// HTTP requests through the controller's route table: the first line is the request target
// (path and query; the path is percent-decoded as the service does), the second the method, the
// third an If-Modified-Since value, the rest a URL-encoded form body. The client is a foreign
// address, so the control routes answer with their refusal and never reach the bus.
#include <algorithm>
#include <filesystem>

#include "fuzz_support.h"
#include "httpd.h"
#include "platform/http_message.h"
#include "platform/http_mux.h"
#include "platform/static_files.h"

using namespace tovrik;

namespace {

const std::string& home() {
  static const std::string dir = [] {
    namespace fs = std::filesystem;
    const std::string h = fuzz::scratchDir() + "/html";
    fs::create_directories(h + "/sub");
    fuzz::writeFile(h + "/gl1.htm", "<html>l1</html>");
    fuzz::writeFile(h + "/index.html", "<html>index</html>");
    fuzz::writeFile(h + "/sub/data.json", "{}");
    fuzz::writeFile(fuzz::scratchDir() + "/secret.txt", "outside home");
    std::error_code ec;
    fs::create_symlink("../secret.txt", h + "/link.txt", ec);
    fs::create_directory_symlink("/", h + "/root", ec);
    return h;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static HttpServer* server = [] {
    auto* s = new HttpServer();
    s->firstBoilerAddr = [] { return std::optional<int>(1); };
    return s;
  }();
  static std::shared_ptr<HttpMux> mux = server->routeTable(home());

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
  mux->serve(req, res);
  if (res.streamed) {
    // A file reply is read the way the service sends it.
    std::string chunk;
    for (size_t off = 0; off < res.streamed->length; off += chunk.size()) {
      chunk.clear();
      if (!res.streamed->read(off, std::min<size_t>(4096, res.streamed->length - off), chunk) ||
          chunk.empty())
        break;
    }
  }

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
