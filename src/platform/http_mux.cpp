// The request router and the request/reply helpers its handlers share.
#include "platform/http_mux.h"

#include <algorithm>
#include <cctype>
#include <iterator>

#include "platform/text.h"

namespace tovrik {
namespace {

// The root pattern "/" is a subtree too, and thus covers each rooted path that no longer pattern
// takes.
bool isSubtree(const std::string& pattern) {
  return !pattern.empty() && pattern.back() == '/';
}

std::string withQuery(std::string location, const HttpRequest& req) {
  std::string q = rawQuery(req);
  // The query is appended as it was sent, without further escaping. An empty one adds nothing, so
  // a target of "/a?" redirects without the question mark.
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
      // A digit beyond the end counts as invalid, so a text ending in "%4" is rejected here,
      // whereas `decodeUrlPath` would keep it.
      int hi = i + 1 < s.size() ? hexDigit(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexDigit(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        // `substr` stops at the end of the text, so the message quotes up to three characters,
        // such as "%zz" or a final "%4".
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
    // Only the first "=" separates: "a=1=2" gives key "a" and value "1=2". Without one, `find`
    // returns npos, the whole piece becomes the key and the value is empty.
    std::string_view rawKey = piece.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? "" : piece.substr(eq + 1);
    Error err;
    // Splitting comes before decoding, so an escaped "%26" or "%3D" ends up as data in a key or
    // value instead of acting as a separator.
    std::string key = unescapeForm(rawKey, err);
    std::string value = err ? std::string() : unescapeForm(rawValue, err);
    if (err) {
      if (!first) first = err;
      continue;
    }
    // Appending keeps repeated names in request order, and lets `parseForm` add the query's values
    // behind those of the body.
    out[key].push_back(std::move(value));
  }
  return first;
}

bool equalNoCase(std::string_view a, std::string_view b) {
  // The size test must come first, because `std::equal` is given no end for `b`. The casts matter
  // as well: `std::tolower` is undefined for negative values other than EOF, which a plain char
  // may hold.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The media type of a Content-Type value, lower-cased, without parameters or blanks.
std::string mediaType(const std::string& contentType) {
  // Without a ";" `find` returns npos and the whole value is taken. "Multipart/Form-Data;
  // boundary=x" becomes "multipart/form-data", ready for an exact comparison.
  std::string type = contentType.substr(0, contentType.find(';'));
  type.erase(std::remove_if(type.begin(), type.end(), [](unsigned char c) { return c == ' '; }),
             type.end());
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return type;
}

// The parameter `name` of a header value such as `form-data; name="gl"`, its quotes
// removed; empty when absent.
std::string headerParam(std::string_view value, std::string_view name) {
  for (std::string_view piece : splitAt(value, ";")) {
    size_t eq = piece.find('=');
    // The leading "form-data" or media type has no "=" and is passed over here.
    if (eq == std::string_view::npos) continue;
    std::string_view key = trimBlanks(piece.substr(0, eq));
    if (!equalNoCase(key, name)) continue;
    std::string_view v = trimBlanks(piece.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
      std::string out;
      for (size_t i = 1; i + 1 < v.size(); ++i) {
        // A backslash is dropped and the character after it taken literally. The bound keeps the
        // closing quote from being taken as that character, so a backslash right before it stays
        // in the result.
        if (v[i] == '\\' && i + 2 < v.size()) ++i;
        out += v[i];
      }
      return out;
    }
    return std::string(v);
  }
  return {};
}

// The methods HTTP itself defines. Any other token, or one of these in another case, is
// no request we serve: it is answered 501 rather than taken for a GET.
bool isHttpMethod(const std::string& method) {
  static const char* const kMethods[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                         "CONNECT", "OPTIONS", "TRACE", "PATCH"};
  return std::any_of(std::begin(kMethods), std::end(kMethods),
                     [&](const char* m) { return method == m; });
}

// The bit of a method a route may take; 0 for the others.
unsigned methodBit(const std::string& method) {
  if (method == "GET") return kHttpGet;
  if (method == "HEAD") return kHttpHead;
  if (method == "POST") return kHttpPost;
  // The 0 makes the mask test in `route` fail, so methods such as PUT or DELETE end in a 405
  // whatever the route's rules are.
  return 0;
}

// The value of `Allow` for a route: its methods and OPTIONS, which every route answers.
std::string allowedMethods(unsigned methods) {
  // Ending on OPTIONS lets each method carry its own comma: bits 1 and 2 together give "GET, HEAD,
  // OPTIONS", and no bits give just "OPTIONS".
  std::string out;
  if (methods & kHttpGet) out += "GET, ";
  if (methods & kHttpHead) out += "HEAD, ";
  if (methods & kHttpPost) out += "POST, ";
  return out + "OPTIONS";
}

// OPTIONS carries nothing out: it tells the methods of the route and, for a route open to
// pages of any origin, answers a browser's preflight so that those pages may call it.
void answerOptions(const HttpRequest& req, HttpResponse& res, const HttpRouteRules& rules) {
  res.status = 204;
  const std::string allow = allowedMethods(rules.methods);
  res.setHeader("Allow", allow);
  if (!rules.anyOrigin) return;
  res.setHeader("Access-Control-Allow-Origin", "*");
  res.setHeader("Access-Control-Allow-Methods", allow);
  // The headers the browser asks for are echoed back, taking the first value of the field; with no
  // such request the reply header is left out rather than sent empty.
  if (req.hasHeader("Access-Control-Request-Headers")) {
    res.setHeader("Access-Control-Allow-Headers", req.header("Access-Control-Request-Headers"));
  }
  // Lets the browser reuse this preflight answer for 600 seconds.
  res.setHeader("Access-Control-Max-Age", "600");
}

bool isUrlEncodedForm(const HttpRequest& req) {
  if (req.method != "POST" && req.method != "PUT" && req.method != "PATCH") return false;
  return mediaType(req.header("Content-Type")) == "application/x-www-form-urlencoded";
}

}  // namespace

Error HttpMux::handle(const std::string& pattern, HttpHandler handler, HttpRouteRules rules) {
  if (pattern.empty()) return Error::make("http: empty pattern");
  // Exact and subtree patterns live in separate containers, so both are searched before anything
  // is stored. "/tree" and "/tree/" are different patterns and may both be registered.
  if (exact_.count(pattern) ||
      std::any_of(subtrees_.begin(), subtrees_.end(),
                  [&](const auto& entry) { return entry.first == pattern; })) {
    return Error::make("http: multiple registrations for " + pattern);
  }
  Entry entry{std::move(handler), rules};
  if (!isSubtree(pattern)) {
    exact_.emplace(pattern, std::move(entry));
    return Error();
  }
  // Inserting before the first shorter pattern keeps `subtrees_` sorted by falling length, which
  // `find` relies on. With "/a/b/" and "/" present, "/a/" goes between them. Patterns of equal
  // length stay in registration order, and as they differ, no path can match two of them.
  auto at = std::find_if(subtrees_.begin(), subtrees_.end(),
                         [&](const auto& e) { return e.first.size() < pattern.size(); });
  // Inserting may move entries already stored, which invalidates handler pointers that `route`
  // returned earlier. Registration therefore has to be finished before routes are handed out.
  subtrees_.emplace(at, pattern, std::move(entry));
  return Error();
}

const HttpMux::Entry* HttpMux::find(const std::string& path, std::string* pattern) const {
  // An exact pattern is tried first and wins over any subtree that also covers the path.
  auto it = exact_.find(path);
  if (it != exact_.end()) {
    if (pattern) *pattern = it->first;
    return &it->second;
  }
  for (const auto& [prefix, entry] : subtrees_) {
    // A path shorter than the prefix compares unequal, so "/tree" does not match "/tree/"; `route`
    // deals with that case by redirecting.
    if (path.compare(0, prefix.size(), prefix) == 0) {
      if (pattern) *pattern = prefix;
      return &entry;
    }
  }
  return nullptr;
}

std::string HttpMux::match(const std::string& path) const {
  // Stays empty when `find` matches nothing, and no registered pattern can be empty, so the empty
  // result is unambiguous.
  std::string pattern;
  find(path, &pattern);
  return pattern;
}

std::optional<HttpMux::Route> HttpMux::route(const HttpRequest& req, HttpResponse& res) const {
  // A token no client of ours sends is refused before anything else looks at the request.
  if (!isHttpMethod(req.method)) {
    res.status = 501;
    res.setContent("501 Not Implemented\n", kTextPlain);
    return std::nullopt;
  }
  std::string clean = cleanPath(req.path);
  // "/tree" when only "/tree/" is registered: send the client to the subtree, so relative
  // links inside it resolve.
  if (clean.back() != '/' && !exact_.count(clean)) {
    std::string slashed = clean + "/";
    bool subtree = std::any_of(subtrees_.begin(), subtrees_.end(),
                               [&](const auto& entry) { return entry.first == slashed; });
    if (subtree) {
      // Running this before the clean-path check saves a round trip: "/x/../tree" goes straight to
      // "/tree/" instead of by way of "/tree".
      redirectTo(req, res, withQuery(escapePath(slashed), req), 301);
      return std::nullopt;
    }
  }
  if (clean != req.path) {
    // `req.path` is already percent-decoded, so the path has to be encoded again before it can go
    // into a Location header.
    redirectTo(req, res, withQuery(escapePath(clean), req), 301);
    return std::nullopt;
  }
  const Entry* entry = find(clean, nullptr);
  if (!entry) {
    res.status = 404;
    res.setContent("404 page not found\n", kTextPlain);
    return std::nullopt;
  }
  // Coming after the lookup, OPTIONS on an uncovered path still gets 404. It has to come before
  // the method test, since `methodBit` gives 0 for OPTIONS and would turn it into a 405.
  if (req.method == "OPTIONS") {
    answerOptions(req, res, entry->rules);
    return std::nullopt;
  }
  // HEAD has a bit of its own, so a route registered for GET alone answers HEAD with 405.
  if (!(entry->rules.methods & methodBit(req.method))) {
    res.status = 405;
    res.setHeader("Allow", allowedMethods(entry->rules.methods));
    res.setContent("405 Method Not Allowed\n", kTextPlain);
    return std::nullopt;
  }
  // The handler is borrowed from the mux, not copied, so the route must not outlive it. Running
  // the handler, inline or parked, is left to the caller.
  return Route{&entry->handler, entry->rules.run};
}

void HttpMux::serve(const HttpRequest& req, HttpResponse& res) const {
  // An empty result means `route` has already written the reply into `res`, so nothing more is
  // done.
  if (std::optional<Route> r = route(req, res)) (*r->handler)(req, res);
}

// Resolves segments on a stack: "/a/./b/../c/" pushes a and b, pops b, pushes c and gives "/a/c/".
// The stack holds views into `path`, which must stay alive until the output is built.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  for (std::string_view seg : splitAt(path, "/")) {
    // Dropping empty segments also ensures a single leading slash; a Location starting with "//"
    // would be read as naming another host.
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." at the root has nothing to remove and is ignored, so "/../a" becomes "/a".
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
  // The slash is judged on the input: "/a/b/../" gives "/a/", but "/a/b/.." gives "/a".
  if (path.back() == '/') out += '/';
  return out;
}

std::string escapePath(std::string_view path) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    // "?", "#" and "%" are not in the kept set. Left bare, a decoded "?" would start a query, and
    // a literal "%" would be taken for an escape.
    bool keep = std::isalnum(c) || std::string_view("-._~$&+,/:;=@").find(static_cast<char>(c)) !=
                                       std::string_view::npos;
    // `isalnum` may accept bytes from 0x80 up in some locales; the range test has those encoded
    // regardless.
    if (keep && c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high four bits come first: a space, 0x20, becomes "%20", and the byte 0xC3 becomes
      // "%C3".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string rawQuery(const HttpRequest& req) {
  // The first "?" starts the query, and later ones belong to it.
  size_t q = req.target.find('?');
  return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

void redirectTo(const HttpRequest& req, HttpResponse& res, const std::string& location,
                int status) {
  res.status = status;
  res.setHeader("Location", location);
  if (req.method == "GET" || req.method == "HEAD") {
    // The location is escaped for the attribute it stands in, so an "&" from the query becomes
    // "&amp;". For other methods the body and its type are left as they were.
    res.setContent(
        std::string("<a href=\"") + htmlEscape(location) + "\">" + redirectText(status) + "</a>.\n",
        "text/html; charset=utf-8");
  }
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      // Each input character is looked at once, so the "&" of an entity just written is not
      // escaped again.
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

Error parseForm(const HttpRequest& req, FormValues& out) {
  Error bodyErr;
  // The body goes first so that `formValue`, which takes the front of the list, prefers it over
  // the query.
  if (isUrlEncodedForm(req)) bodyErr = parseUrlEncoded(req.body, out);
  Error queryErr = parseUrlEncoded(rawQuery(req), out);
  // Both sources are read even if one fails, and the body's error takes precedence.
  return bodyErr ? bodyErr : queryErr;
}

std::string formValue(const FormValues& form, const std::string& name) {
  auto it = form.find(name);
  return it == form.end() || it->second.empty() ? std::string() : it->second.front();
}

// Walks the body from delimiter to delimiter. With boundary "X" and the body
// "--X\r\n\r\nhi\r\n--X--", `pos` is 3 after the first delimiter and 5 after its line end, the
// content starts at 7, and the next delimiter is found at 9. The part is "hi", `pos` becomes 9 + 2
// + 3 = 14, and the "--" there ends the walk.
std::vector<MultipartPart> parseMultipart(const HttpRequest& req) {
  const std::string type = req.header("Content-Type");
  if (mediaType(type) != "multipart/form-data") return {};
  const std::string boundary = headerParam(type, "boundary");
  if (boundary.empty()) return {};
  const std::string delim = "--" + boundary;
  const std::string_view body = req.body;
  // Whatever precedes the first delimiter is skipped.
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return {};
  pos += delim.size();
  std::vector<MultipartPart> parts;
  for (;;) {
    if (body.substr(pos, 2) == "--") return parts;  // the closing delimiter
    // After a delimiter only "--" or a line end is accepted; anything else discards the parts
    // gathered so far as well.
    if (body.substr(pos, 2) != "\r\n") return {};
    pos += 2;
    size_t contentAt;
    std::string_view head;
    // A blank line right here means a part without headers. Searching for "\r\n\r\n" instead could
    // run on into the content and take it for headers.
    if (body.substr(pos, 2) == "\r\n") {
      contentAt = pos + 2;
    } else {
      size_t headEnd = body.find("\r\n\r\n", pos);
      if (headEnd == std::string_view::npos) return {};
      head = body.substr(pos, headEnd - pos);
      contentAt = headEnd + 4;
    }
    // The line end before a delimiter belongs to the delimiter, so it is left out of the content,
    // while line breaks within the content are kept.
    size_t next = body.find("\r\n" + delim, contentAt);
    if (next == std::string_view::npos) return {};
    MultipartPart part;
    part.content = std::string(body.substr(contentAt, next - contentAt));
    for (std::string_view line : splitAt(head, "\r\n")) {
      size_t colon = line.find(':');
      // Lines without a colon, including the empty head of a part without headers, leave name and
      // filename empty; the part is still returned.
      if (colon == std::string_view::npos) continue;
      if (!equalNoCase(line.substr(0, colon), "Content-Disposition")) continue;
      std::string_view value = line.substr(colon + 1);
      part.name = headerParam(value, "name");
      part.filename = headerParam(value, "filename");
    }
    parts.push_back(std::move(part));
    pos = next + 2 + delim.size();
  }
}

}  // namespace tovrik
