// Our own HTTP request and reply records: what the router, the static files and the handlers
// work on. No server library stands behind them, so every handler can be driven, tested and
// fuzzed without a socket; the server fills a request and writes out a reply.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tovrik {

// The content type of every plain-text reply of the service.
inline constexpr const char* kTextPlain = "text/plain; charset=utf-8";

// Header names compare without regard to ASCII case.
struct HeaderNameLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
// A name may occur more than once; its values keep the order they were added in.
using HttpHeaders = std::multimap<std::string, std::string, HeaderNameLess>;

struct HttpRequest {
  std::string method;  // as sent: "GET", "HEAD", "POST" …
  std::string target;  // path and query, exactly as sent
  std::string path;    // the path of the target, percent-decoded
  HttpHeaders headers;
  std::string body;
  // The peer's address: dotted for IPv4 (also when it reached an IPv6 socket), the usual
  // text form for IPv6 ("::1"), without brackets or zone.
  std::string remoteAddr;
  int remotePort = 0;

  bool hasHeader(std::string_view name) const;
  // The `index`th value of `name`; empty when there is none.
  std::string header(std::string_view name, size_t index = 0) const;
  size_t headerCount(std::string_view name) const;
  void addHeader(std::string name, std::string value);
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;

  // A body produced while it is sent (a file), in place of `body`: its length, and a reader
  // that appends up to `length` bytes from `offset` to `out`. A reader that returns false
  // ends the reply short, and the connection with it.
  struct Streamed {
    size_t length = 0;
    std::function<bool(size_t offset, size_t length, std::string& out)> read;
  };
  std::optional<Streamed> streamed;

  bool hasHeader(std::string_view name) const;
  std::string header(std::string_view name, size_t index = 0) const;
  size_t headerCount(std::string_view name) const;
  // Replaces every value of `name` with `value`.
  void setHeader(const std::string& name, std::string value);
  // The body and its Content-Type.
  void setContent(std::string content, std::string type);
};

// The reason phrase of a status code ("Not Found"); "Unknown" for codes we never send.
const char* httpStatusText(int status);

// The path part of a request target with its %XY escapes decoded ("+" stays "+"); a "%"
// not followed by two hex digits is kept as it is.
std::string decodeUrlPath(std::string_view path);

}  // namespace tovrik
