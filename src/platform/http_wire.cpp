// How requests come off the wire and replies go onto it: parser limits, refusals, the
// request record and the reply head.
#include "platform/http_wire.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <cstdint>

namespace tovrik {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {
// Room in the read buffer beyond the header limit.
constexpr size_t kBufferSlack = 8192;
}  // namespace

size_t requestBufferBytes(const HttpLimits& limits) {
  return limits.maxHeaderBytes + kBufferSlack;
}

void limitRequest(HttpRequestParser& parser, const HttpLimits& limits) {
  parser.header_limit(static_cast<std::uint32_t>(limits.maxHeaderBytes));
  parser.body_limit(static_cast<std::uint64_t>(limits.maxBodyBytes));
}

bool expectsContinue(const HttpRequestParser& parser) {
  return !parser.is_done() && beast::iequals(parser.get()[http::field::expect], "100-continue");
}

int refusalStatus(const beast::error_code& ec, const HttpRequestParser& parser) {
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    // The parser takes in the request line once it is whole: without a target, the
    // request line alone was too long.
    return parser.get().target().empty() ? 414 : 431;
  }
  if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return 400;
  }
  return 0;
}

bool requestFromParser(HttpRequestParser& parser, HttpRequest& req) {
  http::request<http::string_body> msg = parser.release();
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  for (const auto& field : msg) {
    req.headers.emplace(std::string(field.name_string()), std::string(field.value()));
  }
  req.body = std::move(msg.body());
  if (req.target.empty() || req.target.front() != '/') return false;
  req.path = decodeUrlPath(std::string_view(req.target).substr(0, req.target.find('?')));
  return true;
}

bool replyHasBody(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

std::string replyHead(const HttpResponse& res, bool keepAlive) {
  std::string out =
      "HTTP/1.1 " + std::to_string(res.status) + " " + httpStatusText(res.status) + "\r\n";
  for (const auto& [name, value] : res.headers) {
    if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Connection") ||
        beast::iequals(name, "Transfer-Encoding")) {
      continue;
    }
    out += name + ": " + value + "\r\n";
  }
  if (replyHasBody(res.status)) {
    const size_t length = res.streamed ? res.streamed->length : res.body.size();
    out += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  if (!keepAlive) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

}  // namespace tovrik
