// Our request router on top of the HTTP library's one catch-all handler (exact and subtree
// patterns, longest match, redirects to the clean path and to a subtree's slashed form, every
// method), plus the small request and reply helpers the handlers share: form values,
// redirects, path escaping.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace tovrik {

using HttpHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

class HttpMux {
 public:
  // A pattern ending in "/" covers its whole subtree, any other pattern only its exact path.
  // An empty pattern or one registered before is refused.
  Error handle(const std::string& pattern, HttpHandler handler);

  // Routes one request. A path not in clean form is answered 301 to the cleaned path; a
  // subtree pattern asked for without its slash is answered 301 to the slashed form; a path
  // no pattern covers gets 404. The query goes along with both redirects.
  void serve(const httplib::Request& req, httplib::Response& res) const;

  // The pattern that serves `path` as given (no cleaning, no redirects); empty when none.
  std::string match(const std::string& path) const;

  // Makes `mux` the only route of `server`, for every method the library accepts (HEAD
  // comes in as GET). The server keeps the router alive.
  static void mount(std::shared_ptr<const HttpMux> mux, httplib::Server& server);

 private:
  const HttpHandler* find(const std::string& path, std::string* pattern) const;

  std::map<std::string, HttpHandler> exact_;
  // Longest first, so the first prefix that fits is the longest match.
  std::vector<std::pair<std::string, HttpHandler>> subtrees_;
};

// The canonical form of a URL path: rooted, no empty, "." or ".." segments; a trailing slash
// is kept (except that the root stays "/").
std::string cleanPath(std::string_view path);

// A decoded path made fit for a Location header: bytes outside the path's safe set are
// percent-encoded.
std::string escapePath(std::string_view path);

// The raw query of the request target (after "?"), empty when there is none.
std::string rawQuery(const httplib::Request& req);

// Answers `status` with a Location of `location`; GET and HEAD also get a short HTML note
// that links to it, for clients that do not follow redirects.
void redirectTo(const httplib::Request& req, httplib::Response& res, const std::string& location,
                int status);

// Text fit to be placed inside HTML elements and attribute values.
std::string htmlEscape(std::string_view text);

// Request parameters by name. Each list holds the values from a URL-encoded form body
// (POST, PUT, PATCH) before those from the query, each in request order, so the first value
// of a name is the body's when both carry it.
using FormValues = std::map<std::string, std::vector<std::string>>;

// Parses the query and, for a URL-encoded body, the body into `out`. A malformed escape
// gives an error naming it; `out` then holds what was read before.
Error parseForm(const httplib::Request& req, FormValues& out);

// The first value of `name`; empty when the name is absent.
std::string formValue(const FormValues& form, const std::string& name);

}  // namespace tovrik
