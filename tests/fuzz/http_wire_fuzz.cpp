// What a client sends over a connection, byte for byte: read in pieces by Beast's parser with
// the service's limits (made small here, so the limits are within reach), each request made
// into our record, its query and form or multipart body read as the control routes read
// them, routed through the controller's route table, and its reply head written, until the
// bytes end, a request breaks a rule or one asks to close. The first byte sets the size of
// the pieces the bytes arrive in.
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/system/system_error.hpp>

#include "fuzz_support.h"
#include "platform/http_mux.h"
#include "platform/http_wire.h"
#include "route_table.h"

using namespace tovrik;

namespace {

namespace beast = boost::beast;
namespace net = boost::asio;

// A client that sends its bytes in pieces of a fixed size, then closes.
class BytesStream {
 public:
  BytesStream(std::string_view bytes, size_t piece) : rest_(bytes), piece_(piece) {}

  template <class Buffers>
  size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    ec = {};
    if (rest_.empty()) {
      ec = net::error::eof;
      return 0;
    }
    size_t n = net::buffer_copy(buffers, net::buffer(rest_.data(), std::min(piece_, rest_.size())));
    rest_.remove_prefix(n);
    return n;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
  const size_t piece_;
};

HttpLimits smallLimits() {
  HttpLimits limits;
  limits.maxHeaderBytes = 512;
  limits.maxBodyBytes = 1024;
  return limits;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const HttpLimits limits = smallLimits();
  if (size == 0) return 0;
  BytesStream client(fuzz::asText(data + 1, size - 1), 1 + data[0] % 64);
  beast::flat_buffer buffer(requestBufferBytes(limits));
  while (!client.done() || buffer.size() > 0) {
    HttpRequestParser parser;
    limitRequest(parser, limits);
    beast::error_code ec;
    beast::http::read_header(client, buffer, parser, ec);
    if (!ec && !parser.is_done()) {
      (void)expectsContinue(parser);
      beast::http::read(client, buffer, parser, ec);
    }
    HttpResponse res;
    if (ec) {
      res.status = refusalStatus(ec, parser);
      if (res.status != 0) (void)replyHead(res, false);
      return 0;
    }
    const bool keepAlive = parser.get().keep_alive();
    HttpRequest req;
    if (!requestFromParser(parser, req)) {
      res.status = 400;
      (void)replyHead(res, false);
      return 0;
    }
    req.remoteAddr = "192.0.2.7";
    // The control routes read parameters only for clients the allowlist admits, which the
    // route table below refuses: read them here as those routes would.
    FormValues form;
    (void)parseForm(req, form);
    (void)parseMultipart(req);
    fuzz::routeTable().serve(req, res);
    (void)replyHead(res, keepAlive);
    if (req.method != "HEAD" && replyHasBody(res.status)) fuzz::readStreamed(res);
    if (!keepAlive) return 0;
  }
  return 0;
}
