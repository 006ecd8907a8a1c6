// The HTTP service: its command-line form, allowlist, route table, built-in routes and
// listener.
#include "services/httpd.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <system_error>
#include <thread>
#include <vector>

#include "plant/gl.h"
#include "platform/address_block.h"
#include "platform/http_mux.h"
#include "platform/logs.h"
#include "platform/process_exit.h"
#include "platform/prom_text.h"
#include "platform/static_files.h"
#include "platform/task_table.h"
#include "platform/text.h"
#include "services/historian.h"
#include "services/history_handlers.h"
#include "services/httpd_alarms.h"
#include "services/httpd_handlers.h"
#include "services/httpd_plant.h"
#include "services/metrics_exposition.h"
#include "services/plant_alarms.h"
#include "services/service_counters.h"

namespace tovrik {

namespace {

// Between losing the listening socket and binding the port again.
constexpr std::chrono::seconds kRelistenPause{1};
// Control requests beyond this many waiting for the bus are told to come back later.
constexpr size_t kMaxWaitingControlRequests = 256;
const char* const kBusBusy = "总线繁忙，请稍后再试";

// "content-TYPE" -> "Content-Type", so one header is shown under one name whatever case the
// client wrote it in.
std::string canonicalHeaderName(const std::string& name) {
  std::string out = name;
  bool upper = true;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

bool isCookieNameValid(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) !=
            std::string_view::npos) {
      return false;
    }
  }
  return true;
}

struct Cookie {
  std::string name, value;
  std::string text() const {
    bool quote = value.find_first_of(" ,") != std::string::npos;
    return name + "=" + (quote ? "\"" + value + "\"" : value);
  }
};

// The cookies of all Cookie headers in request order; malformed pieces are skipped.
std::vector<Cookie> requestCookies(const HttpRequest& req) {
  std::vector<Cookie> out;
  size_t count = req.headerCount("Cookie");
  for (size_t i = 0; i < count; ++i) {
    const std::string line = req.header("Cookie", i);
    for (std::string_view piece : splitAt(line, ";")) {
      std::string part(trimBlanks(piece));
      if (part.empty()) continue;
      size_t eq = part.find('=');
      Cookie c{part.substr(0, eq), eq == std::string::npos ? "" : part.substr(eq + 1)};
      if (!isCookieNameValid(c.name)) continue;
      if (c.value.size() >= 2 && c.value.front() == '"' && c.value.back() == '"') {
        c.value = c.value.substr(1, c.value.size() - 2);
      }
      bool valid = std::all_of(c.value.begin(), c.value.end(), [](unsigned char b) {
        return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\';
      });
      if (valid) out.push_back(std::move(c));
    }
  }
  return out;
}

void hdlr_hello(const HttpRequest& req, HttpResponse& res) {
  std::string out = req.method + " " + req.target + "\n";
  out += "---------Header----------\n";
  // The header map groups names without regard to case, so one name's values are adjacent.
  for (auto it = req.headers.begin(); it != req.headers.end();) {
    auto end = req.headers.upper_bound(it->first);
    std::vector<std::string> values;
    for (auto v = it; v != end; ++v) values.push_back(v->second);
    out += sprintf("\t%s=%s\n", canonicalHeaderName(it->first), toText(values));
    it = end;
  }
  out += "---------Cookies----------\n";
  for (const Cookie& c : requestCookies(req)) {
    out += sprintf("\t%s=%s\t%s\n", c.name, c.value, c.text());
  }
  out += "\n---------Form----------\n";
  FormValues form;
  if (Error err = parseForm(req, form)) {
    out += err.text() + "\n";
  } else {
    for (const auto& [name, values] : form) out += sprintf("\t%s=%s\n", name, toText(values));
  }
  res.status = 200;
  res.setContent(out, kTextPlain);
}

// Does the allowlist entry admit the client? "10.0.1." and "fd00:" name subnets by their
// leading part, "10.0.0.0/8" is a block, anything else is one whole address.
bool entryAdmits(const std::string& entry, const std::string& client) {
  if (entry.empty()) return false;
  if (entry.back() == '.' || entry.back() == ':') {
    return client.compare(0, entry.size(), entry) == 0;
  }
  if (entry.find('/') != std::string::npos) {
    std::optional<AddressBlock> block = AddressBlock::parse(entry);
    return block && block->contains(client);
  }
  return client == entry;
}

}  // namespace

HttpServer::HttpServer() = default;
HttpServer::~HttpServer() = default;

Error HttpServer::Set(const std::string& value) {
  static const Error kBadForm = Error::make("格式错误");
  static const std::regex form(R"(^([\w.-]*:\d+)([\w/]*)$)");
  std::smatch m;
  if (!std::regex_match(value, m, form)) return kBadForm;
  addr = m[1].str();
  ctx = m[2].str();
  return Error();
}

std::string HttpServer::String() const {
  return addr + ctx + "@" + home;
}

void HttpServer::buildAllowlist(const IniFile& ini) {
  bmd.clear();
  for (const std::string& entry : splitUnescaped("127.0.0.1,localhost,::1", ',')) {
    bmd.insert(entry);
  }
  for (const std::string& piece : splitUnescaped(ini.get("http", "auth"), ',')) {
    std::string entry(trimBlanks(piece));
    if (entry.empty()) continue;
    // A block that cannot be read would never admit anyone: say so, rather than leave the
    // plant wondering why its subnet is refused.
    if (entry.find('/') != std::string::npos && !AddressBlock::parse(entry)) {
      consolePrintln("http auth: 无法识别的地址段", entry);
      LOGERR_PRINTLN("http auth: 无法识别的地址段", entry);
    }
    bmd.insert(entry);
  }
}

bool HttpServer::IsAllow(const std::string& host, const std::string& clientAddr) const {
  for (const std::string& entry : bmd) {
    if (entryAdmits(entry, clientAddr)) return true;
  }
  DLOG_PRINTLN("http access deny:", clientAddr, host);
  return false;
}

void HttpServer::IllegualAguments(HttpResponse& res, const HttpRequest& /*req*/,
                                  const std::string& msg) const {
  res.status = 400;
  if (res.hasHeader("Content-Type")) {
    res.body = msg;
  } else {
    res.setContent(msg, kTextPlain);
  }
}

namespace {

// The one page of every boiler.
const char* const kBoilerPage = "boiler.htm";

// "gl" and a bus address (1 to 255, no leading zero) and ".htm".
bool isBoilerPageName(const std::string& name) {
  static const std::regex pattern(R"(gl([1-9][0-9]{0,2})\.htm)");
  std::smatch m;
  return std::regex_match(name, m, pattern) && std::stoi(m[1].str()) <= 255;
}

}  // namespace

std::shared_ptr<HttpMux> HttpServer::routeTable(const std::string& absHome) const {
  auto mux = std::make_shared<HttpMux>();
  const std::string staticPrefix = ctx + "/html/";
  auto add = [&](const std::string& pattern, HttpHandler handler, HttpRouteRules rules) {
    if (Error err = mux->handle(pattern, std::move(handler), rules)) DLOG_PRINTLN(err);
  };
  // The handlers read the sources and the access rule from this record.
  auto route = [this](void (*handler)(const HttpServer&, HttpResponse&, const HttpRequest&)) {
    return [this, handler](const HttpRequest& req, HttpResponse& res) { handler(*this, res, req); };
  };
  // Pages and data take GET, HEAD and POST: they have always answered any method, and plant
  // software may read the data with a POST. Control routes take GET (the display's access
  // probe, links of supervisory software) and POST (the display's forms), not HEAD, which
  // would carry a command out unseen. The handlers of the data and control routes answer
  // pages of any origin.
  const HttpRouteRules page{.methods = kHttpGet | kHttpHead | kHttpPost};
  const HttpRouteRules data{.methods = kHttpGet | kHttpHead | kHttpPost, .anyOrigin = true};
  // Control and raw bus commands wait for their turn on the bus.
  const HttpRouteRules control{
      .run = HttpRun::kParked, .methods = kHttpGet | kHttpPost, .anyOrigin = true};

  add(
      "/",
      [staticPrefix, boilers = deps.boilers](const HttpRequest& req, HttpResponse& res) {
        // A controller without boilers has no page to send anyone to.
        if (!boilers || boilers->empty() || !boilers->front()) {
          res.status = 404;
          res.setContent("404 page not found\n", kTextPlain);
          return;
        }
        redirectTo(req, res, sprintf("%sgl%d.htm", staticPrefix, boilers->front()->addr()), 301);
      },
      // Whatever lost its way is sent to the plant page; a redirect carries nothing out.
      HttpRouteRules{.methods = kHttpGet | kHttpHead | kHttpPost});
  // One page shows any boiler, by the address in its name: gl1.htm … gl255.htm all answer
  // with boiler.htm, so bookmarks and the root redirect keep working for every address.
  add(
      staticPrefix,
      [files = StaticFiles(absHome), staticPrefix](const HttpRequest& req, HttpResponse& res) {
        const std::string name = req.path.substr(std::min(staticPrefix.size(), req.path.size()));
        files.serve(req, res, isBoilerPageName(name) ? kBoilerPage : name);
      },
      page);
  add(ctx + "/bpq", route(hdlr_bpqkz), control);
  add(ctx + "/gl_settings", route(hdlr_get_gl_rtds), data);
  add(ctx + "/rtd", route(hdlr_get_gl_rtds), data);
  add(ctx + "/tx", route(hdlr_txcmd), control);
  add(ctx + "/weather", route(http_hdlr_weather), data);
  add(ctx + "/alarms", route(hdlr_alarms), data);
  // An acknowledgement changes what the plant records: a followed link or a prefetched page
  // must not make one.
  add(ctx + "/alarms/ack", route(hdlr_alarms_ack), HttpRouteRules{.methods = kHttpPost});
  add(ctx + "/events", route(hdlr_events), data);
  add(ctx + "/plant", route(hdlr_plant), data);
  add(
      ctx + "/health/",
      [ctx = ctx, now = now](const HttpRequest& req, HttpResponse& res) {
        std::string body = "ok";
        if (req.path == ctx + "/health/time") {
          body = isoTime(now());
        } else if (req.path == ctx + "/health/time/unix") {
          auto secs = std::chrono::floor<std::chrono::seconds>(now().time_since_epoch());
          body = toText(static_cast<long long>(secs.count()));
        }
        res.status = 200;
        res.setContent(body, kTextPlain);
      },
      page);
  // The echo shows whatever a client sends, forms included.
  add(ctx + "/hello", hdlr_hello, HttpRouteRules{.methods = kHttpGet | kHttpHead | kHttpPost});
  // The history routes read the database, which answers in milliseconds: inline, as the
  // data route.
  add(
      ctx + "/history",
      [h = deps.historian](const HttpRequest& req, HttpResponse& res) {
        hdlr_history(h, res, req);
      },
      data);
  // Scraped by the fleet's monitoring, as often as every second: read only and built from
  // counters and copies, so inline like the data route, and open to every client like it.
  add(
      ctx + "/metrics",
      [m = deps.metrics](const HttpRequest& /*req*/, HttpResponse& res) {
        res.status = 200;
        res.setContent(m ? m() : std::string(), kPromContentType);
      },
      HttpRouteRules{.methods = kHttpGet | kHttpHead});
  add(
      ctx + "/energy",
      [h = deps.historian](const HttpRequest& req, HttpResponse& res) { hdlr_energy(h, res, req); },
      data);
  return mux;
}

Error HttpServer::Listen(const IniFile& ini) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = false;
  }
  buildAllowlist(ini);
  return bind();
}

std::string HttpServer::ListenFailureText(const Error& err) const {
  return sprintf("启动失败:请检查程序是否已经启动或端口[%s]是否被占用:%s", addr, err.text());
}

Error HttpServer::bind() {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(home, ec);
  std::string absHome = ec ? home : abs.lexically_normal().string();
  DLOG_PRINTF("StartHttpServer[%s/%s]... @%s", addr, ctx + "/html/", absHome);
  std::shared_ptr<HttpMux> mux = routeTable(absHome);

  size_t colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? std::string() : addr.substr(0, colon);
  std::string portText = colon == std::string::npos ? addr : addr.substr(colon + 1);
  int port = -1;
  if (!portText.empty() && portText.size() <= 5 &&
      std::all_of(portText.begin(), portText.end(),
                  [](unsigned char c) { return std::isdigit(c); })) {
    port = std::stoi(portText);
  }
  if (port < 0 || port > 65535) return Error::make("listen tcp " + addr + ": invalid port");

  auto server = std::make_shared<HttpService>(mux, limits);
  server->onHandlerException = [](const HttpRequest& req, const std::string& what) {
    LOGERR_PRINTLN("http:", req.method, req.path, what);
  };
  // Requests are counted by the route that served them, named by its pattern without the
  // context path: the label's values are the route table's, whatever paths clients send.
  server->onReply = [mux, ctx = ctx, counters = deps.counters](const HttpRequest& req, int status) {
    if (!counters) return;
    std::string route = req.path.empty() ? std::string() : mux->match(req.path);
    if (route.empty()) {
      route = "other";
    } else if (route.size() > ctx.size() && route.compare(0, ctx.size(), ctx) == 0) {
      route.erase(0, ctx.size());
    }
    counters->HttpReply(route, status);
  };
  if (Error err = server->listen(host, port)) {
    return Error::make("listen tcp " + addr + ": " + err.text());
  }
  std::lock_guard<std::mutex> lock(mu_);
  server_ = std::move(server);
  return Error();
}

HttpLimits HttpServer::DefaultHttpLimits() {
  HttpLimits l;
  l.maxParked = kMaxWaitingControlRequests;
  l.parkedFullBody = kBusBusy;
  return l;
}

bool HttpServer::serveOnce() {
  std::shared_ptr<HttpService> server;
  {
    std::lock_guard<std::mutex> lock(mu_);
    server = server_;
    if (stopped_) return true;
  }
  bool stoppedByUs = !server || server->run();
  std::lock_guard<std::mutex> lock(mu_);
  return stoppedByUs || stopped_;
}

void HttpServer::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
  if (server_) server_->stop();
}

void HttpServer::Serve(std::stop_token stop) {
  // A stop requested before this point runs Stop here and now.
  std::stop_callback stopServing(stop, [this] { Stop(); });
  while (!serveOnce()) {
    // The listening socket failed for good; the plant's displays and control routes must
    // come back, so the port is bound afresh, and again while that fails.
    consolePrintln("HttpServer: 监听中断，重新监听", addr);
    LOGERR_PRINTLN("HttpServer: 监听中断，重新监听", addr);
    for (;;) {
      if (!sleepUnlessStopped(kRelistenPause, stop)) return;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopped_) return;
      }
      Error err = bind();
      if (!err) break;
      consolePrintln(ListenFailureText(err));
      LOGERR_PRINTLN(ListenFailureText(err));
    }
  }
}

std::string ClientAddress(const HttpRequest& req) {
  return req.remoteAddr;
}

std::string RequestHost(const HttpRequest& req) {
  std::string h = req.header("Host");
  return h.substr(0, h.find(':'));
}

}  // namespace tovrik
