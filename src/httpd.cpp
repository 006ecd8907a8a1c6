// The HTTP service: its command-line form, allowlist, route table, built-in routes and
// listener.
#include "httpd.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <system_error>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include "config.h"
#include "gl.h"
#include "httpd_handlers.h"
#include "logs.h"
#include "platform/http_mux.h"
#include "platform/process_exit.h"
#include "platform/static_files.h"
#include "platform/task_table.h"
#include "platform/text.h"

namespace tovrik {

HttpServer httpd;

namespace {

const char* const kTextPlain = "text/plain; charset=utf-8";

// A client that sends nothing, or reads nothing, holds a worker for at most this long.
constexpr time_t kReadTimeoutSec = 5;
constexpr time_t kWriteTimeoutSec = 5;
constexpr time_t kKeepAliveTimeoutSec = 3;
constexpr size_t kKeepAliveMaxCount = 100;
// Forms are a few parameters; anything bigger is not for us.
constexpr size_t kPayloadMaxBytes = 64 * 1024;
// Between losing the listening socket and binding the port again.
constexpr std::chrono::seconds kRelistenPause{1};
constexpr unsigned kMinWorkers = 32;

size_t workerCount() {
  return std::max(kMinWorkers, 4 * std::thread::hardware_concurrency());
}

std::string trimmed(const std::string& s) {
  constexpr const char* blanks = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// "a\,b,c" -> {"a,b", "c"}: a backslash keeps the comma after it inside the piece.
std::vector<std::string> splitUnescapedCommas(const std::string& text) {
  std::vector<std::string> pieces(1);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == ',') {
      pieces.back() += ',';
      ++i;
    } else if (text[i] == ',') {
      pieces.emplace_back();
    } else {
      pieces.back() += text[i];
    }
  }
  return pieces;
}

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

// Names the library adds to the request headers itself; they are not the client's.
bool isLibraryHeader(const std::string& name) {
  static const char* const kNames[] = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};
  return std::any_of(std::begin(kNames), std::end(kNames),
                     [&](const char* n) { return name == n; });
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
std::vector<Cookie> requestCookies(const httplib::Request& req) {
  std::vector<Cookie> out;
  size_t count = req.get_header_value_count("Cookie");
  for (size_t i = 0; i < count; ++i) {
    const std::string line = req.get_header_value("Cookie", i);
    for (std::string_view piece : splitAt(line, ";")) {
      std::string part = trimmed(std::string(piece));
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

void hdlr_hello(const httplib::Request& req, httplib::Response& res) {
  std::string out = req.method + " " + req.target + "\n";
  out += "---------Header----------\n";
  // The header map groups names without regard to case, so one name's values are adjacent.
  for (auto it = req.headers.begin(); it != req.headers.end();) {
    auto end = req.headers.upper_bound(it->first);
    if (!isLibraryHeader(it->first)) {
      std::vector<std::string> values;
      for (auto v = it; v != end; ++v) values.push_back(v->second);
      out += sprintf("\t%s=%s\n", canonicalHeaderName(it->first), toText(values));
    }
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
  res.set_content(out, kTextPlain);
}

int lastSocketError() {
#ifdef _WIN32
  return WSAGetLastError();
#else
  return errno;
#endif
}

// One listener per port: the library's own default would let a second copy of the
// controller share the port unnoticed.
void exclusiveBindOptions(socket_t sock) {
#ifdef _WIN32
  BOOL yes = TRUE;
  setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
             sizeof yes);
#else
  // Rebinding over connections of a previous run still in TIME_WAIT is fine.
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
}

}  // namespace

std::optional<int> FirstBoilerAddrFromGlList() {
  // Before the latch the master may still be filling the list.
  if (!glListReady() || glList.empty() || !glList.front()) return std::nullopt;
  return glList.front()->addr;
}

HttpServer::HttpServer() : exitProcess(exitWhileTasksRun) {}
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
  for (const std::string& entry : splitUnescapedCommas("127.0.0.1,localhost")) bmd.insert(entry);
  for (const std::string& piece : splitUnescapedCommas(ini.get("http", "auth"))) {
    std::string entry = trimmed(piece);
    if (!entry.empty()) bmd.insert(entry);
  }
}

bool HttpServer::IsAllow(const std::string& host, const std::string& clientAddr) const {
  for (const std::string& entry : bmd) {
    if (clientAddr.compare(0, entry.size(), entry) == 0) return true;
  }
  DLOG_PRINTLN("http access deny:", clientAddr, host);
  return false;
}

void HttpServer::IllegualAguments(httplib::Response& res, const httplib::Request& /*req*/,
                                  const std::string& msg) const {
  res.status = 400;
  if (res.has_header("Content-Type")) {
    res.body = msg;
  } else {
    res.set_content(msg, kTextPlain);
  }
}

std::shared_ptr<HttpMux> HttpServer::routeTable(const std::string& absHome) const {
  auto mux = std::make_shared<HttpMux>();
  const std::string staticPrefix = ctx + "/html/";
  auto add = [&](const std::string& pattern, HttpHandler handler) {
    if (Error err = mux->handle(pattern, std::move(handler))) DLOG_PRINTLN(err);
  };
  auto route = [](void (*handler)(httplib::Response&, const httplib::Request&)) {
    return [handler](const httplib::Request& req, httplib::Response& res) { handler(res, req); };
  };

  add("/",
      [staticPrefix, first = firstBoilerAddr](const httplib::Request& req, httplib::Response& res) {
        std::optional<int> addr = first ? first() : std::nullopt;
        if (!addr) {
          // No boiler to show yet: the master is still building the list.
          res.status = 503;
          res.set_header("Retry-After", "5");
          res.set_content("starting", kTextPlain);
          return;
        }
        redirectTo(req, res, sprintf("%sgl%d.htm", staticPrefix, *addr), 301);
      });
  add(staticPrefix, StaticFiles(absHome).under(staticPrefix));
  add(ctx + "/bpq", route(hdlr_bpqkz));
  add(ctx + "/gl_settings", route(hdlr_get_gl_rtds));
  add(ctx + "/rtd", route(hdlr_get_gl_rtds));
  add(ctx + "/tx", route(hdlr_txcmd));
  add(ctx + "/weather", route(http_hdlr_weather));
  add(ctx + "/health/",
      [ctx = ctx, now = now](const httplib::Request& req, httplib::Response& res) {
        std::string body = "ok";
        if (req.path == ctx + "/health/time") {
          body = isoTime(now());
        } else if (req.path == ctx + "/health/time/unix") {
          auto secs = std::chrono::floor<std::chrono::seconds>(now().time_since_epoch());
          body = toText(static_cast<long long>(secs.count()));
        }
        res.status = 200;
        res.set_content(body, kTextPlain);
      });
  add(ctx + "/hello", hdlr_hello);
  return mux;
}

Error HttpServer::Listen() {
  return Listen(ini_file);
}

Error HttpServer::Listen(const IniFile& ini) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = false;
  }
  buildAllowlist(ini);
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

  auto server = std::make_shared<httplib::Server>();
  server->new_task_queue = [] { return new httplib::ThreadPool(workerCount()); };
  server->set_read_timeout(kReadTimeoutSec, 0);
  server->set_write_timeout(kWriteTimeoutSec, 0);
  server->set_keep_alive_timeout(kKeepAliveTimeoutSec);
  server->set_keep_alive_max_count(kKeepAliveMaxCount);
  server->set_payload_max_length(kPayloadMaxBytes);
  // Pages and the live data are written as headers then body: with Nagle's rule the body
  // waits for the client's delayed acknowledgement, about 40 ms on every kept-alive request.
  server->set_tcp_nodelay(true);
  // The socket the library listens on, so its backlog can be raised once it is bound.
  auto listening = std::make_shared<socket_t>(INVALID_SOCKET);
  server->set_socket_options([listening](socket_t sock) {
    exclusiveBindOptions(sock);
    *listening = sock;
  });
  server->set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        LOGERR_PRINTLN("http:", req.method, req.path, what);
        res.status = 500;
        res.set_content("500 Internal Server Error\n", kTextPlain);
      });
  HttpMux::mount(mux, *server);

  // An empty host is every interface: the IPv6 wildcard also takes IPv4 clients, and the
  // IPv4 one serves where IPv6 is switched off. A named host is taken as IPv4, as
  // "localhost" is meant to be 127.0.0.1.
  bool bound = false;
  int err = 0;
  if (host.empty()) {
    errno = 0;
    bound = server->bind_to_port("::", port);
    err = lastSocketError();
    if (!bound && (err == EAFNOSUPPORT || err == EADDRNOTAVAIL || err == 0)) {
      errno = 0;
      bound = server->bind_to_port("0.0.0.0", port);
      err = lastSocketError();
    }
  } else {
    server->set_address_family(AF_INET);
    errno = 0;
    bound = server->bind_to_port(host, port);
    err = lastSocketError();
  }
  if (!bound) {
    std::string why = err ? std::system_category().message(err) : "no such host or address";
    return Error::make("listen tcp " + addr + ": " + why);
  }
  // The library listens with a backlog of 5: a burst of clients (a page polling from many
  // screens) would find connections reset. Listening again only changes the backlog.
  if (*listening != INVALID_SOCKET) ::listen(*listening, SOMAXCONN);
  std::lock_guard<std::mutex> lock(mu_);
  server_ = std::move(server);
  return Error();
}

bool HttpServer::Serve() {
  std::shared_ptr<httplib::Server> server;
  {
    std::lock_guard<std::mutex> lock(mu_);
    server = server_;
    // The library ignores a stop that comes before its accept loop runs.
    if (stopped_) return true;
  }
  if (server) server->listen_after_bind();
  std::lock_guard<std::mutex> lock(mu_);
  return !server || stopped_;
}

void HttpServer::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
  if (server_) server_->stop();
}

void HttpServer::Start(std::stop_token stop) {
  while (!stop.stop_requested()) {
    if (Error err = Listen()) {
      consolePrintf("启动失败:请检查程序是否已经启动或端口[%s]是否被占用:%s", addr, err.text());
      if (exitProcess) exitProcess(1);
      return;
    }
    {
      // Registered after Listen, which forgets earlier Stop calls: a stop requested before
      // this point runs Stop here and now.
      std::stop_callback stopServing(stop, [this] { Stop(); });
      if (Serve()) return;
    }
    // The library gives up its accept loop on an error of the listening socket; the plant's
    // displays and control routes must come back, so the port is bound afresh.
    consolePrintln("HttpServer: 监听中断，重新监听", addr);
    LOGERR_PRINTLN("HttpServer: 监听中断，重新监听", addr);
    if (!sleepUnlessStopped(kRelistenPause, stop)) return;
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
  }
}

void StartHttpServer(std::stop_token stop) {
  httpd.Start(stop);
}

std::string ClientAddress(const httplib::Request& req) {
  std::string a = req.remote_addr;
  // An IPv4 peer on the dual-stack socket shows as ::ffff:a.b.c.d.
  if (a.rfind("::ffff:", 0) == 0 && a.find('.') != std::string::npos) a = a.substr(7);
  if (a.find(':') != std::string::npos) return "[";
  return a;
}

std::string RequestHost(const httplib::Request& req) {
  std::string h = req.get_header_value("Host");
  return h.substr(0, h.find(':'));
}

}  // namespace tovrik
