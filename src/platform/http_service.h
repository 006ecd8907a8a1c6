// The HTTP/1.1 server under our router: event-driven on a few I/O threads, with limits that
// hold in every transfer encoding and against clients that are idle, slow or hostile — a
// whole request must arrive within a set time of its first byte however slowly it trickles,
// a kept-alive connection is closed after a set idle time, header and body sizes are capped,
// and so are the connections of one client address and of all clients together, idle ones
// giving way to new clients at the caps. Requests whose route is parked run on a small pool
// of their own, with a bound on how many may wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/http_message.h"
#include "platform/http_mux.h"

namespace tovrik {

struct HttpLimits {
  // From the first byte of a request to its last, headers and body together.
  std::chrono::milliseconds requestTime{5000};
  // How long a connection waits for the first byte of a request (the first one, or the next
  // one on a kept-alive connection).
  std::chrono::milliseconds idleTime{10000};
  // How long the client may take to accept each piece of a reply.
  std::chrono::milliseconds writeTime{10000};
  size_t maxHeaderBytes = 8 * 1024;  // request line and header fields
  size_t maxBodyBytes = 64 * 1024;   // the decoded body, chunked or not
  // At either cap a new client takes the place of an idle connection (kept alive, or not
  // yet sent a byte); only when none is idle is it answered 503 and closed.
  size_t maxConnectionsPerAddress = 128;
  size_t maxConnections = 768;
  std::string fullBody = "503 Service Unavailable\n";
  int fullRetryAfterSec = 5;
  size_t ioThreads = 2;
  size_t parkedThreads = 2;
  size_t maxParked = 256;  // parked requests waiting beside those being run
  // The body of the 503 that answers a parked request when the waiting ones are at the bound.
  std::string parkedFullBody = "503 Service Unavailable\n";
  int parkedFullRetryAfterSec = 5;
};

class HttpService {
 public:
  explicit HttpService(std::shared_ptr<const HttpMux> mux, HttpLimits limits = {});
  ~HttpService();  // stops and closes everything
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  // Told about a handler that threw (the client gets a 500); set before run.
  std::function<void(const HttpRequest&, const std::string& what)> onHandlerException;
  // Told of every reply as it is sent (status and the request it answers, which is empty
  // for a request that could not be read); on an I/O thread, so it must be quick. Set
  // before run.
  std::function<void(const HttpRequest&, int status)> onReply;

  // Binds and listens. An empty host is every interface: the IPv6 wildcard, which takes
  // IPv4 clients too, or the IPv4 one where IPv6 is off. An address literal is bound as it
  // is ("::" is the dual-stack wildcard); a host name is resolved as IPv4.
  // Port 0 takes a free port. The error carries the system's text ("Address already in
  // use"). Connections wait in the queue until run.
  Error listen(const std::string& host, int port);
  // The bound port; 0 before listen.
  int port() const;

  // Serves until stop (true), or until the listening socket fails for good (false). The
  // calling thread is one of the I/O threads.
  bool run();
  // Ends run from any thread; before run, run returns at once.
  void stop();

  // Client connections open now (beside those being told 503 at the caps).
  size_t openConnections() const;
  // Of those, the ones waiting for the first byte of a request now.
  size_t idleConnections() const;
  // Parked requests waiting for a thread now.
  size_t parkedWaiting() const;

  struct Core;  // what the connections share; defined with them

 private:
  std::unique_ptr<Core> core_;
};

}  // namespace tovrik
