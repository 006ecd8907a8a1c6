// Our request router (exact and subtree patterns, longest match, redirects to the clean path
// and to a subtree's slashed form, the methods each route takes and the answers to the
// others, routes that run inline or parked off the server's I/O threads), plus the small request
// and reply helpers the handlers share: form values, multipart fields, redirects, path escaping.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/http_message.h"

namespace tovrik {

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

// Where a route's handler runs. Inline: on the server's I/O thread, for handlers that only
// read memory or a local file. Parked: handed to a small pool of its own, for handlers that
// wait (on the bus), so that waiting never holds up other clients.
enum class HttpRun { kInline, kParked };

// The methods a route may take, as bits. OPTIONS is not one of them: the router answers it
// for every route itself, from these bits, and never calls the handler for it.
enum HttpMethodBits : unsigned {
  kHttpGet = 1u << 0,
  kHttpHead = 1u << 1,
  kHttpPost = 1u << 2,
};

// How one route is served.
struct HttpRouteRules {
  HttpRun run = HttpRun::kInline;
  unsigned methods = kHttpGet | kHttpHead | kHttpPost;
  // Pages of any origin may call the route: its OPTIONS answer (a browser's preflight)
  // allows them, as the handler's own answers do.
  bool anyOrigin = false;
};

class HttpMux {
 public:
  struct Route {
    const HttpHandler* handler;
    HttpRun run;
  };

  // A pattern ending in "/" covers its whole subtree, any other pattern only its exact path.
  // An empty pattern or one registered before is refused.
  Error handle(const std::string& pattern, HttpHandler handler, HttpRouteRules rules);
  Error handle(const std::string& pattern, HttpHandler handler, HttpRun run = HttpRun::kInline) {
    return handle(pattern, std::move(handler), HttpRouteRules{.run = run});
  }

  // Finds the route of one request. A method that is no method of HTTP as registered
  // ("FOO", "get") is answered 501; a path not in clean form 301 to the cleaned path; a
  // subtree pattern asked for without its slash 301 to the slashed form; a path no pattern
  // covers 404. The query goes along with both redirects. OPTIONS is answered 204 with the
  // route's methods in `Allow` (and the preflight headers of a route open to any origin);
  // another method of HTTP the route does not take 405 with `Allow`. The reply is then made
  // in `res` and nullopt returned; otherwise the route that serves the request.
  std::optional<Route> route(const HttpRequest& req, HttpResponse& res) const;

  // Routes one request and runs its handler here, whatever its kind.
  void serve(const HttpRequest& req, HttpResponse& res) const;

  // The pattern that serves `path` as given (no cleaning, no redirects); empty when none.
  std::string match(const std::string& path) const;

 private:
  struct Entry {
    HttpHandler handler;
    HttpRouteRules rules;
  };
  const Entry* find(const std::string& path, std::string* pattern) const;

  std::map<std::string, Entry> exact_;
  // Longest first, so the first prefix that fits is the longest match.
  std::vector<std::pair<std::string, Entry>> subtrees_;
};

// The canonical form of a URL path: rooted, no empty, "." or ".." segments; a trailing slash
// is kept (except that the root stays "/").
std::string cleanPath(std::string_view path);

// A decoded path made fit for a Location header: bytes outside the path's safe set are
// percent-encoded.
std::string escapePath(std::string_view path);

// The raw query of the request target (after "?"), empty when there is none.
std::string rawQuery(const HttpRequest& req);

// Answers `status` with a Location of `location`; GET and HEAD also get a short HTML note
// that links to it, for clients that do not follow redirects.
void redirectTo(const HttpRequest& req, HttpResponse& res, const std::string& location, int status);

// Text fit to be placed inside HTML elements and attribute values.
std::string htmlEscape(std::string_view text);

// Request parameters by name. Each list holds the values from a URL-encoded form body
// (POST, PUT, PATCH) before those from the query, each in request order, so the first value
// of a name is the body's when both carry it.
using FormValues = std::map<std::string, std::vector<std::string>>;

// Parses the query and, for a URL-encoded body, the body into `out`. A malformed escape
// gives an error naming it; `out` then holds what was read before.
Error parseForm(const HttpRequest& req, FormValues& out);

// One part of a multipart/form-data body.
struct MultipartPart {
  std::string name;
  std::string filename;  // empty for a plain field
  std::string content;
};
// The parts of a multipart/form-data request in body order; empty when the request is not
// one, or its body does not follow the form (then nothing of it is taken).
std::vector<MultipartPart> parseMultipart(const HttpRequest& req);

// The first value of `name`; empty when the name is absent.
std::string formValue(const FormValues& form, const std::string& name);

}  // namespace tovrik
