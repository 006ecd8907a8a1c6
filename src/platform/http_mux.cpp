// The request router and the request/reply helpers its handlers share.
#include "platform/http_mux.h"

#include <algorithm>
#include <cctype>

#include "platform/text.h"

namespace tovrik {
namespace {

const char* const kTextPlain = "text/plain; charset=utf-8";

bool isSubtree(const std::string& pattern) {
  return !pattern.empty() && pattern.back() == '/';
}

std::string withQuery(std::string location, const httplib::Request& req) {
  std::string q = rawQuery(req);
  if (!q.empty()) location += "?" + q;
  return location;
}

const char* redirectText(int status) {
  switch (status) {
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    default:
      return "Redirect";
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one component of a URL-encoded form: "+" is a space, "%XY" a byte. A malformed
// escape leaves `err` naming it.
std::string unescapeForm(std::string_view s, Error& err) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      int hi = i + 1 < s.size() ? hexDigit(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexDigit(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        err = Error::make("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
        return {};
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Adds the pairs of one URL-encoded text to `out`. A bad pair is skipped; the first failure
// is returned after the rest has been read.
Error parseUrlEncoded(std::string_view text, FormValues& out) {
  Error first;
  for (std::string_view piece : splitAt(text, "&")) {
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view rawKey = piece.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? "" : piece.substr(eq + 1);
    Error err;
    std::string key = unescapeForm(rawKey, err);
    std::string value = err ? std::string() : unescapeForm(rawValue, err);
    if (err) {
      if (!first) first = err;
      continue;
    }
    out[key].push_back(std::move(value));
  }
  return first;
}

bool isUrlEncodedForm(const httplib::Request& req) {
  if (req.method != "POST" && req.method != "PUT" && req.method != "PATCH") return false;
  std::string type = req.get_header_value("Content-Type");
  type = type.substr(0, type.find(';'));
  type.erase(std::remove_if(type.begin(), type.end(), [](unsigned char c) { return c == ' '; }),
             type.end());
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return type == "application/x-www-form-urlencoded";
}

}  // namespace

Error HttpMux::handle(const std::string& pattern, HttpHandler handler) {
  if (pattern.empty()) return Error::make("http: empty pattern");
  if (exact_.count(pattern) ||
      std::any_of(subtrees_.begin(), subtrees_.end(),
                  [&](const auto& entry) { return entry.first == pattern; })) {
    return Error::make("http: multiple registrations for " + pattern);
  }
  if (!isSubtree(pattern)) {
    exact_.emplace(pattern, std::move(handler));
    return Error();
  }
  auto at = std::find_if(subtrees_.begin(), subtrees_.end(),
                         [&](const auto& entry) { return entry.first.size() < pattern.size(); });
  subtrees_.emplace(at, pattern, std::move(handler));
  return Error();
}

const HttpHandler* HttpMux::find(const std::string& path, std::string* pattern) const {
  auto it = exact_.find(path);
  if (it != exact_.end()) {
    if (pattern) *pattern = it->first;
    return &it->second;
  }
  for (const auto& [prefix, handler] : subtrees_) {
    if (path.compare(0, prefix.size(), prefix) == 0) {
      if (pattern) *pattern = prefix;
      return &handler;
    }
  }
  return nullptr;
}

std::string HttpMux::match(const std::string& path) const {
  std::string pattern;
  find(path, &pattern);
  return pattern;
}

void HttpMux::serve(const httplib::Request& req, httplib::Response& res) const {
  std::string clean = cleanPath(req.path);
  // "/tree" when only "/tree/" is registered: send the client to the subtree, so relative
  // links inside it resolve.
  if (clean.back() != '/' && !exact_.count(clean)) {
    std::string slashed = clean + "/";
    bool subtree = std::any_of(subtrees_.begin(), subtrees_.end(),
                               [&](const auto& entry) { return entry.first == slashed; });
    if (subtree) {
      redirectTo(req, res, withQuery(escapePath(slashed), req), 301);
      return;
    }
  }
  if (clean != req.path) {
    redirectTo(req, res, withQuery(escapePath(clean), req), 301);
    return;
  }
  const HttpHandler* handler = find(clean, nullptr);
  if (!handler) {
    res.status = 404;
    res.set_content("404 page not found\n", kTextPlain);
    return;
  }
  (*handler)(req, res);
}

void HttpMux::mount(std::shared_ptr<const HttpMux> mux, httplib::Server& server) {
  // The pattern only has to let every path through; matching is done by the router.
  const std::string all = ".*";
  httplib::Server::Handler h = [mux](const httplib::Request& req, httplib::Response& res) {
    mux->serve(req, res);
  };
  server.Get(all, h);
  server.Post(all, h);
  server.Put(all, h);
  server.Patch(all, h);
  server.Delete(all, h);
  server.Options(all, h);
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  for (std::string_view seg : splitAt(path, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(seg);
  }
  std::string out;
  for (std::string_view seg : segments) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out += '/';
  return out;
}

std::string escapePath(std::string_view path) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    bool keep = std::isalnum(c) || std::string_view("-._~$&+,/:;=@").find(static_cast<char>(c)) !=
                                       std::string_view::npos;
    if (keep && c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string rawQuery(const httplib::Request& req) {
  size_t q = req.target.find('?');
  return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

void redirectTo(const httplib::Request& req, httplib::Response& res, const std::string& location,
                int status) {
  res.status = status;
  res.set_header("Location", location);
  if (req.method == "GET" || req.method == "HEAD") {
    res.set_content(
        std::string("<a href=\"") + htmlEscape(location) + "\">" + redirectText(status) + "</a>.\n",
        "text/html; charset=utf-8");
  }
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Error parseForm(const httplib::Request& req, FormValues& out) {
  Error bodyErr;
  if (isUrlEncodedForm(req)) bodyErr = parseUrlEncoded(req.body, out);
  Error queryErr = parseUrlEncoded(rawQuery(req), out);
  return bodyErr ? bodyErr : queryErr;
}

std::string formValue(const FormValues& form, const std::string& name) {
  auto it = form.find(name);
  return it == form.end() || it->second.empty() ? std::string() : it->second.front();
}

}  // namespace tovrik
