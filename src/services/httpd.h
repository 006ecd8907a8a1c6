// The HTTP service: the record `HttpServer` (listen address, home directory of the plant
// pages, context path of every route, allowlist of clients that may send control requests,
// and `HttpDeps`, what its routes read), its route table with the built-in routes (root
// redirect, static pages, health, request echo) and the access rule. The handlers behind the data
// and control routes are in httpd_handlers.h.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/http_message.h"
#include "platform/http_service.h"
#include "platform/ini.h"
#include "platform/timefmt.h"

namespace tovrik {

class HttpMux;
class Historian;
class Link;
class PlantAlarms;
class Rtd;
class ServiceCounters;
class WeatherStore;
class GuoLu;
using BoilerList = std::vector<std::unique_ptr<GuoLu>>;

// What the routes read and act on. The owner builds them all before the service listens
// and keeps them for as long as it serves; a null member leaves its routes without a source
// (they then answer 503, or with nothing where nothing is the true answer).
struct HttpDeps {
  // The plant's boilers, complete before the service starts; possibly none.
  const BoilerList* boilers = nullptr;
  Rtd* store = nullptr;                    // the live values of /rtd and /gl_settings
  Link* link = nullptr;                    // where /tx sends its raw bytes
  PlantAlarms* alarms = nullptr;           // alarms, events, and the record of every command
  Historian* historian = nullptr;          // /history and /energy; none when it is switched off
  const WeatherStore* weather = nullptr;   // /weather
  ServiceCounters* counters = nullptr;     // requests by route and status class
  std::function<std::string()> metrics{};  // the text of /metrics
};

struct HttpServer {
  std::string addr = ":80";
  std::string home = "html";
  std::string ctx = "/gl";
  std::set<std::string> bmd;

  HttpDeps deps;
  NowFn now = systemNow;

  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Takes "host:port/context" from the command line; "格式错误" when the text is not of
  // that form, leaving the record unchanged.
  Error Set(const std::string& value);
  // addr, ctx, "@", home run together (":80/gl@html").
  std::string String() const;

  // May the client at `clientAddr` send control requests? An entry ending in "." (IPv4)
  // or ":" (IPv6) names a subnet by its leading part; an entry "a.b.c.d/n" a CIDR block;
  // every other entry must equal the whole address. "::1" is the local host as 127.0.0.1
  // is. A refusal is written to the debug log.
  bool IsAllow(const std::string& host, const std::string& clientAddr) const;
  // Answers 400 with `msg` as the whole body; headers already set stay.
  void IllegualAguments(HttpResponse& res, const HttpRequest& req, const std::string& msg) const;

  // ---- listening and serving ------------------------------------------------------------

  // "127.0.0.1", "localhost", "::1", then key auth of section http of `ini`, split at commas
  // that no backslash escapes, each piece trimmed, empty pieces dropped.
  void buildAllowlist(const IniFile& ini);
  // The route table with `absHome` as the directory of the static pages; the routes that
  // wait on the bus are parked, and each route takes only its own methods. Its handlers
  // read this record (deps, the allowlist), which must outlive the table.
  std::shared_ptr<HttpMux> routeTable(const std::string& absHome) const;
  // The allowlist from `ini`, the route table, and the port bound; done by the owner before
  // any task runs, so that a port in use ends the start-up. The error carries the text of
  // ListenFailureText. Connections wait in the queue until Serve.
  Error Listen(const IniFile& ini);
  // "启动失败:请检查程序是否已经启动或端口[<addr>]是否被占用:<err>", the console's line for
  // a failed Listen.
  std::string ListenFailureText(const Error& err) const;
  // The service's task: serves what Listen bound until `stop` (or Stop); returns at once
  // when Listen did not succeed. Should the listening socket fail, it says so and binds the
  // port afresh, again after a pause for as long as that fails.
  void Serve(std::stop_token stop = {});
  // Ends Serve (from any task) and closes the port.
  void Stop();

  // The limits every connection is served under; Listen takes them.
  HttpLimits limits = DefaultHttpLimits();
  static HttpLimits DefaultHttpLimits();

 private:
  // Binds the port with the allowlist already built.
  Error bind();
  // One round of serving; true when it ended by Stop (or never began), false when the
  // listening socket failed.
  bool serveOnce();

  std::mutex mu_;
  std::shared_ptr<HttpService> server_;
  bool stopped_ = false;  // Stop was called since the last Listen
};

// The client address as the access rule takes it: the dotted address of an IPv4 peer
// (also when it reaches a dual-stack socket), the text form of an IPv6 one ("::1").
std::string ClientAddress(const HttpRequest& req);
// The request's Host value up to its first ":".
std::string RequestHost(const HttpRequest& req);

}  // namespace tovrik
