// The request and reply records, their header helpers, reason phrases and path decoding.
#include "platform/http_message.h"

#include <algorithm>

namespace tovrik {
namespace {

// Only the ASCII letters A to Z change and every other byte passes through, so the result does not
// depend on the locale as `std::tolower` would.
char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Accepts either case of hex digit; -1 marks a non-digit, which callers must test before combining
// two values.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string nthValue(const HttpHeaders& headers, std::string_view name, size_t index) {
  auto [from, to] = headers.equal_range(name);
  // `index` counts down as the range is walked, so 0 is the value added first; an absent name
  // gives an empty range.
  for (auto it = from; it != to; ++it, --index) {
    if (index == 0) return it->second;
  }
  return {};
}

}  // namespace

// Two names count as one key when neither sorts before the other, so "Content-Type" and
// "content-type" share their values.
bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return lowerAscii(x) < lowerAscii(y); });
}

bool HttpRequest::hasHeader(std::string_view name) const {
  return headers.find(name) != headers.end();
}
std::string HttpRequest::header(std::string_view name, size_t index) const {
  return nthValue(headers, name, index);
}
size_t HttpRequest::headerCount(std::string_view name) const {
  return headers.count(name);
}
void HttpRequest::addHeader(std::string name, std::string value) {
  // A multimap places a new entry after those with an equal key, which is what keeps repeated
  // headers in arrival order.
  headers.emplace(std::move(name), std::move(value));
}

bool HttpResponse::hasHeader(std::string_view name) const {
  return headers.find(name) != headers.end();
}
std::string HttpResponse::header(std::string_view name, size_t index) const {
  return nthValue(headers, name, index);
}
size_t HttpResponse::headerCount(std::string_view name) const {
  return headers.count(name);
}
void HttpResponse::setHeader(const std::string& name, std::string value) {
  // `emplace` alone would add a second value beside the old ones.
  headers.erase(name);
  headers.emplace(name, std::move(value));
}
void HttpResponse::setContent(std::string content, std::string type) {
  body = std::move(content);
  // A streamed body stands in place of `body`, so one set earlier has to go when fixed content
  // takes over.
  streamed.reset();
  setHeader("Content-Type", std::move(type));
}

// The phrases are string literals, so the pointer stays valid and must not be freed.
const char* httpStatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

std::string decodeUrlPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    // Both digits must lie inside the path: in "%41" the test is 0 + 2 < 3 and passes, while a
    // trailing "%4" is copied literally.
    if (path[i] == '%' && i + 2 < path.size()) {
      int hi = hexValue(path[i + 1]), lo = hexValue(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, the byte "/". Decoded bytes are not scanned again, so
        // "%2541" yields "%41" and not "A".
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += path[i];
  }
  return out;
}

}  // namespace tovrik
