// The HTTP service: the record `HttpServer` (listen address, home directory of the plant
// pages, context path of every route, allowlist of clients that may send control requests),
// its route table with the built-in routes (root redirect, static pages, health, request
// echo) and the access rule. The handlers behind the data and control routes are in
// httpd_handlers.h.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "platform/error.h"
#include "platform/http_message.h"
#include "platform/http_service.h"
#include "platform/ini.h"
#include "platform/timefmt.h"

namespace tovrik {

class HttpMux;
class Historian;

// The bus address of the first boiler in glList; nullopt until the master has marked the
// list complete, or when it is empty.
std::optional<int> FirstBoilerAddrFromGlList();

struct HttpServer {
  std::string addr = ":80";
  std::string home = "html";
  std::string ctx = "/gl";
  std::set<std::string> bmd;

  // Where the root redirect learns the first boiler's address; nullopt while the master has
  // not built the boilers yet (the root then answers 503 "starting" rather than hold a
  // worker until the list is ready).
  std::function<std::optional<int>()> firstBoilerAddr = FirstBoilerAddrFromGlList;
  // The historian its routes read; null when there is none (they then answer 503).
  // By default the process's historian (processHistorian).
  std::function<Historian*()> historian;
  // The text of the metrics route; by default the process's metrics.
  std::function<std::string()> metrics;
  // How Start ends the process when it cannot listen; tests catch the status here.
  std::function<void(int)> exitProcess;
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

  // Builds the allowlist and the routes, listens on addr and serves until `stop` (or Stop).
  // When it cannot listen it prints why on the console and ends the process with status 1
  // through exitProcess (and returns, should exitProcess return). Should the listening
  // socket fail later, it reports that and listens afresh.
  void Start(std::stop_token stop = {});

  // May the client at `clientAddr` send control requests? An entry ending in "." (IPv4)
  // or ":" (IPv6) names a subnet by its leading part; an entry "a.b.c.d/n" a CIDR block;
  // every other entry must equal the whole address. "::1" is the local host as 127.0.0.1
  // is. A refusal is written to the debug log.
  bool IsAllow(const std::string& host, const std::string& clientAddr) const;
  // Answers 400 with `msg` as the whole body; headers already set stay.
  void IllegualAguments(HttpResponse& res, const HttpRequest& req, const std::string& msg) const;

  // ---- the steps of Start, each usable on its own ---------------------------------------

  // "127.0.0.1", "localhost", "::1", then key auth of section http of `ini`, split at commas
  // that no backslash escapes, each piece trimmed, empty pieces dropped.
  void buildAllowlist(const IniFile& ini);
  // The route table with `absHome` as the directory of the static pages; the routes that
  // wait on the bus are parked, and each route takes only its own methods.
  std::shared_ptr<HttpMux> routeTable(const std::string& absHome) const;
  // Everything of Start up to and including binding the port; the error carries the text
  // the console message shows. Connections wait in the queue until Serve.
  Error Listen(const IniFile& ini);
  Error Listen();  // with ini_file
  // Serves the bound port until Stop; returns at once when Listen did not succeed. True
  // when serving ended by Stop (or never began), false when the listening socket failed.
  bool Serve();
  // Ends Serve (from any task) and closes the port.
  void Stop();

  // The limits every connection is served under; Listen takes them.
  HttpLimits limits = DefaultHttpLimits();
  static HttpLimits DefaultHttpLimits();

 private:
  std::mutex mu_;
  std::shared_ptr<HttpService> server_;
  bool stopped_ = false;  // Stop was called since the last Listen
};

extern HttpServer httpd;

// Runs Start of httpd until `stop`; the body of the HTTP service's task.
void StartHttpServer(std::stop_token stop);

// The client address as the access rule takes it: the dotted address of an IPv4 peer
// (also when it reaches a dual-stack socket), the text form of an IPv6 one ("::1").
std::string ClientAddress(const HttpRequest& req);
// The request's Host value up to its first ":".
std::string RequestHost(const HttpRequest& req);

}  // namespace tovrik
