// The HTTP service on Boost.Beast and Asio: the acceptor with its connection caps and the
// taking back of idle connections to keep within them, one connection object per client
// driven by its own strand, deadlines on every read and write, our own reply writer, and the
// hand-over of parked requests to the work pool and back.
#include "platform/http_service.h"

#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/http_wire.h"
#include "platform/work_pool.h"

namespace tovrik {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// What the first read of a request asks for.
constexpr size_t kFirstReadBytes = 4096;
// A streamed body goes out in pieces of this size.
constexpr size_t kStreamPieceBytes = 64 * 1024;
// After an error reply the rest of what the client sends is read and dropped, for this long
// and this much at most, so the reply is not lost to a reset.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr size_t kLingerBytes = 1024 * 1024;
// A failing accept (out of descriptors, say) is tried again after this pause.
constexpr std::chrono::milliseconds kAcceptRetryPause{50};
// Connections beyond the caps that are being told 503 at one time; further ones are closed
// at once, so that a flood of them cannot take the descriptors the caps keep free.
constexpr size_t kMaxRefusing = 64;

// The client address as the service reports it: dotted IPv4 also for a mapped IPv6 peer,
// IPv6 in its usual text without zone.
std::string addressText(const net::ip::address& a) {
  if (a.is_v6()) {
    net::ip::address_v6 v6 = a.to_v6();
    if (v6.is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, v6).to_string();
    v6.scope_id(0);
    return v6.to_string();
  }
  return a.to_string();
}

// Errors of accept that mean the listening socket itself is gone.
bool listenerLost(const beast::error_code& ec) {
  return ec == net::error::bad_descriptor || ec == net::error::invalid_argument ||
         ec == net::error::not_socket || ec == net::error::fault;
}

// One connection's place under the caps. It lives in its connection, which takes it out of
// every list before it goes; all but `addr` and `close` are guarded by Core::mu.
struct Seat {
  explicit Seat(std::string a) : addr(std::move(a)) {}
  const std::string addr;
  // Closes the connection on its own strand; set before the seat is taken.
  std::function<void()> close;
  bool counted = false;   // holds a place in the counts
  bool refusing = false;  // is being told 503 outside the counts
  bool idle = false;      // waits for the first byte of a request
  uint64_t idleSince = 0;
  std::list<Seat*>::iterator idleAt;
};

}  // namespace

struct HttpService::Core {
  Core(std::shared_ptr<const HttpMux> m, HttpLimits l)
      : limits(std::move(l)),
        mux(std::move(m)),
        acceptor(ctx),
        retryTimer(ctx),
        pool(limits.parkedThreads, limits.maxParked) {}

  void accept();
  void admit(tcp::socket socket);

  // Gives `seat` a place under the caps. At a cap an idle connection is taken back to make
  // room, as a busy server reuses its kept-alive connections: at the address's own cap its
  // own least recently used one, at the total cap the least recently used one of the
  // address holding the most. The closers of what was taken back are added to `closing`,
  // to be run once the lock is let go. False when nothing idle can be taken back.
  bool take(Seat& seat, std::vector<std::function<void()>>& closing);
  // May `seat` be told 503? Counts it as refusing when so.
  bool beginRefusal(Seat& seat);
  // The connection now waits for the first byte of a request, or no longer does. False when
  // its place was taken back meanwhile: the connection is to close.
  bool beginIdle(Seat& seat);
  bool endIdle(Seat& seat);
  void release(Seat& seat);

  struct AddressSeats {
    size_t open = 0;
    std::list<Seat*> idle;  // least recently used first
  };
  // Under mu: the idle seat to take back at the total cap; null when none is idle.
  Seat* seatToTakeBack();
  // Under mu: ends `seat`'s place in the counts and queues its closer.
  void takeBack(Seat& seat, std::vector<std::function<void()>>& closing);
  void dropIfEmpty(const std::string& addr);

  const HttpLimits limits;
  const std::shared_ptr<const HttpMux> mux;
  std::function<void(const HttpRequest&, const std::string&)> onHandlerException;
  std::function<void(const HttpRequest&, int)> onReply;

  mutable std::mutex mu;
  std::map<std::string, AddressSeats> addresses;
  size_t total = 0;
  size_t refusing = 0;
  uint64_t idleTurns = 0;  // orders the idle seats by when they began waiting
  std::atomic<bool> failed{false};

  // Destroyed in reverse: the pool first (its jobs post into the context), then the context
  // with every connection still queued in it.
  net::io_context ctx;
  tcp::acceptor acceptor;
  net::steady_timer retryTimer;
  WorkPool pool;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpService::Core& core, tcp::socket socket, std::string addr, int port)
      : core_(core),
        stream_(std::move(socket)),
        buffer_(requestBufferBytes(core.limits)),
        seat_(std::move(addr)),
        port_(port) {}
  ~Connection() { core_.release(seat_); }

  // Lets the service close this connection from any thread once it holds a seat.
  Seat& seat() {
    seat_.close = [weak = weak_from_this()] {
      if (Self self = weak.lock()) {
        net::post(self->stream_.get_executor(), [self] { self->close(); });
      }
    };
    return seat_;
  }

  void start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->awaitRequest(); });
  }

  // A connection beyond the caps: told so and closed, its request unread.
  void startRefusal() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->res_.setHeader("Retry-After", std::to_string(self->core_.limits.fullRetryAfterSec));
      self->res_.setContent(self->core_.limits.fullBody, kTextPlain);
      self->refuse(503);
    });
  }

 private:
  using Self = std::shared_ptr<Connection>;

  // Waits, for at most the idle time, for the first byte of the next request. Meanwhile the
  // service may take the connection back for a new client.
  void awaitRequest() {
    if (buffer_.size() > 0) return readHeader();  // pipelined: already here
    if (!core_.beginIdle(seat_)) return close();
    stream_.expires_after(core_.limits.idleTime);
    stream_.async_read_some(buffer_.prepare(kFirstReadBytes),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              const bool kept = self->core_.endIdle(self->seat_);
                              if (ec || !kept) return self->close();
                              self->buffer_.commit(n);
                              self->readHeader();
                            });
  }

  // From here the whole request has the request time, however it trickles in.
  void readHeader() {
    parser_.emplace();
    limitRequest(*parser_, core_.limits);
    stream_.expires_after(core_.limits.requestTime);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->readFailed(ec);
                              self->onHeader();
                            });
  }

  void onHeader() {
    if (expectsContinue(*parser_)) {
      out_ = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(out_),
                       [self = shared_from_this()](beast::error_code ec, size_t) {
                         if (ec) return self->close();
                         self->readBody();
                       });
      return;
    }
    readBody();
  }

  void readBody() {
    if (parser_->is_done()) return dispatchRequest();
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->readFailed(ec);
                       self->dispatchRequest();
                     });
  }

  // A request that could not be read whole: answered when it broke a rule, else dropped
  // (client gone, or out of time: the stream closed itself then).
  void readFailed(const beast::error_code& ec) {
    if (int status = refusalStatus(ec, *parser_)) {
      res_ = HttpResponse();
      return refuse(status);
    }
    close();
  }

  void dispatchRequest() {
    req_ = HttpRequest();
    res_ = HttpResponse();
    keepAlive_ = parser_->get().keep_alive();
    const bool pathTarget = requestFromParser(*parser_, req_);
    parser_.reset();
    req_.remoteAddr = seat_.addr;
    req_.remotePort = port_;
    head_ = req_.method == "HEAD";
    if (!pathTarget) return refuse(400);  // res_ is fresh

    // The request is in: no deadline while it is handled, a fresh one for the reply.
    stream_.expires_never();
    std::optional<HttpMux::Route> route = core_.mux->route(req_, res_);
    if (!route) return writeResponse();
    if (route->run == HttpRun::kInline) {
      callHandler(*route->handler);
      return writeResponse();
    }
    const HttpHandler* handler = route->handler;
    bool parked = core_.pool.submit([self = shared_from_this(), handler] {
      self->callHandler(*handler);
      net::post(self->stream_.get_executor(), [self] { self->writeResponse(); });
    });
    if (!parked) {
      res_ = HttpResponse();
      res_.status = 503;
      res_.setHeader("Retry-After", std::to_string(core_.limits.parkedFullRetryAfterSec));
      res_.setContent(core_.limits.parkedFullBody, kTextPlain);
      writeResponse();
    }
  }

  void callHandler(const HttpHandler& handler) {
    std::optional<std::string> what = escapedText([&] { handler(req_, res_); });
    if (!what) return;
    if (core_.onHandlerException) core_.onHandlerException(req_, *what);
    res_ = HttpResponse();
    res_.status = 500;
    res_.setContent("500 Internal Server Error\n", kTextPlain);
  }

  // An error reply to a request that broke a rule (with what `res_` holds already); the
  // connection ends after it.
  void refuse(int status) {
    parser_.reset();
    res_.status = status;
    keepAlive_ = false;
    head_ = false;
    linger_ = true;
    writeResponse();
  }

  void writeResponse() {
    if (core_.onReply) core_.onReply(req_, res_.status);
    out_ = replyHead(res_, keepAlive_);
    const bool sendBody = !head_ && replyHasBody(res_.status);
    streamLeft_ = sendBody && res_.streamed ? res_.streamed->length : 0;
    streamAt_ = 0;
    std::array<net::const_buffer, 2> pieces = {net::buffer(out_), sendBody && !res_.streamed
                                                                      ? net::buffer(res_.body)
                                                                      : net::const_buffer()};
    stream_.expires_after(core_.limits.writeTime);
    net::async_write(stream_, pieces, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->close();
      self->continueReply();
    });
  }

  // The next piece of a streamed body, or what follows a complete reply.
  void continueReply() {
    if (streamLeft_ > 0) {
      piece_.clear();
      size_t want = std::min(streamLeft_, kStreamPieceBytes);
      if (!res_.streamed->read(streamAt_, want, piece_) || piece_.empty() || piece_.size() > want) {
        return close();  // the length promised can no longer be kept
      }
      streamAt_ += piece_.size();
      streamLeft_ -= piece_.size();
      stream_.expires_after(core_.limits.writeTime);
      net::async_write(stream_, net::buffer(piece_),
                       [self = shared_from_this()](beast::error_code ec, size_t) {
                         if (ec) return self->close();
                         self->continueReply();
                       });
      return;
    }
    if (linger_) return lingerAndClose();
    if (!keepAlive_) return close();
    req_ = HttpRequest();
    res_ = HttpResponse();
    awaitRequest();
  }

  void lingerAndClose() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(kLingerTime);
    drain();
  }
  void drain() {
    stream_.async_read_some(net::buffer(scratch_),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kLingerBytes) return self->close();
                              self->drain();
                            });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  HttpService::Core& core_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<HttpRequestParser> parser_;
  Seat seat_;
  const int port_;
  HttpRequest req_;
  HttpResponse res_;
  bool keepAlive_ = false;
  bool head_ = false;
  bool linger_ = false;
  std::string out_;
  std::string piece_;
  size_t streamAt_ = 0, streamLeft_ = 0;
  std::array<char, 4096> scratch_{};
  size_t drained_ = 0;
};

}  // namespace

void HttpService::Core::accept() {
  acceptor.async_accept(net::make_strand(ctx), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;  // stopped
    if (ec) {
      if (listenerLost(ec)) {
        failed = true;
        ctx.stop();
        return;
      }
      // Out of descriptors or memory, or a connection that died in the queue: pause, go on.
      retryTimer.expires_after(kAcceptRetryPause);
      retryTimer.async_wait([this](beast::error_code) { accept(); });
      return;
    }
    admit(std::move(socket));
    accept();
  });
}

void HttpService::Core::admit(tcp::socket socket) {
  beast::error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;
  // Replies are written as head and body: with Nagle's rule the body would wait for the
  // client's delayed acknowledgement.
  socket.set_option(tcp::no_delay(true), ec);
  auto connection = std::make_shared<Connection>(*this, std::move(socket),
                                                 addressText(peer.address()), peer.port());
  Seat& seat = connection->seat();
  std::vector<std::function<void()>> closing;
  const bool admitted = take(seat, closing);
  for (const auto& close : closing) close();
  if (admitted) return connection->start();
  if (beginRefusal(seat)) connection->startRefusal();
  // Else the socket closes with the connection, here.
}

bool HttpService::Core::take(Seat& seat, std::vector<std::function<void()>>& closing) {
  std::lock_guard lock(mu);
  AddressSeats& mine = addresses[seat.addr];
  if (mine.open >= limits.maxConnectionsPerAddress) {
    if (mine.idle.empty()) {
      dropIfEmpty(seat.addr);
      return false;
    }
    takeBack(*mine.idle.front(), closing);
  }
  if (total >= limits.maxConnections) {
    Seat* victim = seatToTakeBack();
    if (!victim) {
      dropIfEmpty(seat.addr);
      return false;
    }
    takeBack(*victim, closing);
  }
  ++mine.open;
  ++total;
  seat.counted = true;
  return true;
}

Seat* HttpService::Core::seatToTakeBack() {
  const AddressSeats* most = nullptr;
  for (const auto& [addr, seats] : addresses) {
    if (seats.idle.empty()) continue;
    if (!most || seats.open > most->open ||
        (seats.open == most->open &&
         seats.idle.front()->idleSince < most->idle.front()->idleSince)) {
      most = &seats;
    }
  }
  return most ? most->idle.front() : nullptr;
}

void HttpService::Core::takeBack(Seat& seat, std::vector<std::function<void()>>& closing) {
  AddressSeats& seats = addresses[seat.addr];
  if (seat.idle) {
    seats.idle.erase(seat.idleAt);
    seat.idle = false;
  }
  seat.counted = false;
  --seats.open;
  --total;
  closing.push_back(seat.close);
}

void HttpService::Core::dropIfEmpty(const std::string& addr) {
  auto it = addresses.find(addr);
  if (it != addresses.end() && it->second.open == 0 && it->second.idle.empty()) {
    addresses.erase(it);
  }
}

bool HttpService::Core::beginRefusal(Seat& seat) {
  std::lock_guard lock(mu);
  if (refusing >= kMaxRefusing) return false;
  ++refusing;
  seat.refusing = true;
  return true;
}

bool HttpService::Core::beginIdle(Seat& seat) {
  std::lock_guard lock(mu);
  if (!seat.counted) return false;
  std::list<Seat*>& idle = addresses[seat.addr].idle;
  seat.idleAt = idle.insert(idle.end(), &seat);
  seat.idle = true;
  seat.idleSince = ++idleTurns;
  return true;
}

bool HttpService::Core::endIdle(Seat& seat) {
  std::lock_guard lock(mu);
  if (seat.idle) {
    addresses[seat.addr].idle.erase(seat.idleAt);
    seat.idle = false;
  }
  return seat.counted;
}

void HttpService::Core::release(Seat& seat) {
  std::lock_guard lock(mu);
  if (seat.refusing) {
    --refusing;
    seat.refusing = false;
  }
  auto it = addresses.find(seat.addr);
  if (it == addresses.end()) return;
  if (seat.idle) {
    it->second.idle.erase(seat.idleAt);
    seat.idle = false;
  }
  if (seat.counted) {
    seat.counted = false;
    --it->second.open;
    --total;
  }
  dropIfEmpty(seat.addr);
}

HttpService::HttpService(std::shared_ptr<const HttpMux> mux, HttpLimits limits)
    : core_(std::make_unique<Core>(std::move(mux), std::move(limits))) {}

HttpService::~HttpService() {
  stop();
  core_->pool.stop();
}

Error HttpService::listen(const std::string& host, int port) {
  beast::error_code ec;
  tcp::acceptor& acc = core_->acceptor;
  auto bindTo = [&](const tcp::endpoint& ep) {
    ec = {};
    if (acc.is_open()) acc.close(ec);
    acc.open(ep.protocol(), ec);
    if (ec) return;
    if (ep.protocol() == tcp::v6()) acc.set_option(net::ip::v6_only(false), ec);
#ifdef _WIN32
    // One listener per port: Windows would let a second copy of the controller share it.
    acc.set_option(net::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#else
    // Rebinding over connections of a previous run still in TIME_WAIT is fine; two
    // listeners on one port are still refused.
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    ec = {};
    acc.bind(ep, ec);
    if (ec) return;
    // A burst of clients (a page polling from many screens) must not find connections reset.
    acc.listen(net::socket_base::max_listen_connections, ec);
  };
  const auto p = static_cast<unsigned short>(port);
  if (host.empty()) {
    bindTo(tcp::endpoint(tcp::v6(), p));
    if (ec == net::error::address_family_not_supported ||
        ec == boost::system::errc::address_not_available)
      bindTo(tcp::endpoint(tcp::v4(), p));
  } else {
    net::ip::address a = net::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(core_->ctx);
      auto results = resolver.resolve(tcp::v4(), host, "", ec);
      if (ec || results.empty()) {
        if (acc.is_open()) acc.close(ec);
        return Error::make("no such host or address");
      }
      a = results.begin()->endpoint().address();
    }
    bindTo(tcp::endpoint(a, p));
  }
  if (ec) {
    beast::error_code ignored;
    if (acc.is_open()) acc.close(ignored);
    return Error::make(ec.message());
  }
  return Error();
}

int HttpService::port() const {
  beast::error_code ec;
  if (!core_->acceptor.is_open()) return 0;
  tcp::endpoint ep = core_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

bool HttpService::run() {
  Core& c = *core_;
  c.onHandlerException = onHandlerException;
  c.onReply = onReply;
  if (c.acceptor.is_open()) {
    net::post(c.ctx, [&c] { c.accept(); });
  }
  std::vector<std::thread> more;
  for (size_t i = 1; i < c.limits.ioThreads; ++i) more.emplace_back([&c] { c.ctx.run(); });
  c.ctx.run();
  for (std::thread& t : more) t.join();
  // Parked handlers still running finish; what waits is dropped with its connection.
  c.pool.stop();
  beast::error_code ec;
  if (c.acceptor.is_open()) c.acceptor.close(ec);
  return !c.failed;
}

void HttpService::stop() {
  core_->ctx.stop();
}

size_t HttpService::parkedWaiting() const {
  return core_->pool.waiting();
}

size_t HttpService::openConnections() const {
  std::lock_guard lock(core_->mu);
  return core_->total;
}

size_t HttpService::idleConnections() const {
  std::lock_guard lock(core_->mu);
  size_t idle = 0;
  for (const auto& [addr, seats] : core_->addresses) idle += seats.idle.size();
  return idle;
}

}  // namespace tovrik
