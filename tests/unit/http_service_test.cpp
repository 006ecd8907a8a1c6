// The HTTP service under a router, over real sockets: parked routes and their bound, the
// size limits with their statuses, interim and HEAD replies, pipelined requests, streamed
// bodies, a handler that throws, and idle connections giving way at the connection caps.
#include "platform/http_service.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/checks.h"
#include "support/raw_http.h"
#include "support/served_mux.h"
#include "support/suite_labels.h"

namespace tovrik {
namespace {

// A gate the parked handler waits at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> waiting{0};
  void pass() {
    std::unique_lock lock(mu);
    ++waiting;
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

std::shared_ptr<HttpMux> muxWith(Gate& gate, std::atomic<int>& thrown) {
  auto mux = std::make_shared<HttpMux>();
  EXPECT_FALSE(mux->handle("/fast", [](const HttpRequest& req, HttpResponse& res) {
    res.setContent("fast " + req.method + " " + req.body, "text/plain");
  }));
  EXPECT_FALSE(mux->handle(
      "/wait",
      [&gate](const HttpRequest&, HttpResponse& res) {
        gate.pass();
        res.setContent("waited", "text/plain");
      },
      HttpRun::kParked));
  EXPECT_FALSE(mux->handle("/file", [](const HttpRequest&, HttpResponse& res) {
    res.setHeader("Content-Type", "text/plain");
    res.streamed = HttpResponse::Streamed{200000, [](size_t at, size_t n, std::string& out) {
                                            for (size_t i = 0; i < n; ++i)
                                              out += static_cast<char>('a' + (at + i) % 26);
                                            return true;
                                          }};
  }));
  EXPECT_FALSE(mux->handle("/throw", [&thrown](const HttpRequest&, HttpResponse&) {
    ++thrown;
    throw std::runtime_error("broken handler");
  }));
  return mux;
}

TOVRIK_SUITE_LABELS(HttpService, threads);

TEST(HttpService, ParkedRequestsWaitOffTheIoThreadsUpToTheirBound) {
  Gate gate;
  std::atomic<int> thrown{0};
  HttpLimits limits;
  limits.parkedThreads = 1;
  limits.maxParked = 2;
  limits.parkedFullBody = "busy";
  limits.parkedFullRetryAfterSec = 7;
  test::ServedMux served(muxWith(gate, thrown), "127.0.0.1", limits);
  ASSERT_GT(served.port(), 0);

  // One parked request runs (and waits at the gate), two more wait in the queue.
  std::vector<test::RawReply> parked(3);
  std::vector<std::thread> clients;
  auto park = [&](size_t i) {
    clients.emplace_back([&, i] { parked[i] = test::rawGet(served.port(), "/wait"); });
  };
  park(0);
  ASSERT_TRUE(test::waitFor([&] { return gate.waiting == 1; }));
  park(1);
  park(2);
  ASSERT_TRUE(test::waitFor([&] { return served.service().parkedWaiting() == 2; }));
  // One more is beyond the bound.
  test::RawReply refused = test::rawGet(served.port(), "/wait");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("retry-after"), "7");
  EXPECT_EQ(refused.body, "busy");
  // Meanwhile everything else is answered at once.
  EXPECT_EQ(test::rawGet(served.port(), "/fast").body, "fast GET ");

  gate.release();
  for (auto& t : clients) t.join();
  for (const test::RawReply& r : parked) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "waited");
  }
}

TEST(HttpService, OversizedPartsAreRefusedWithTheirOwnStatus) {
  Gate gate;
  std::atomic<int> thrown{0};
  test::ServedMux served(muxWith(gate, thrown));
  ASSERT_GT(served.port(), 0);
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GET /fast?" + std::string(100000, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"GET /fast HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100000, 'h') + "\r\n\r\n", 431},
      {"POST /fast HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n", 413},
      {"POST /fast HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10001\r\n" +
           std::string(0x10001, 'b') + "\r\n0\r\n\r\n",
       413},
      {"GET fast HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET /fast HTTP/1.1\r\nHost: x\r\nContent-Length: nine\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    test::RawReply r = test::rawHttp("127.0.0.1", served.port(), c.request);
    EXPECT_EQ(r.status, c.status) << r.head;
    EXPECT_EQ(r.header("connection"), "close");
  }
  // Right at the limit a chunked body is taken.
  test::RawReply atLimit = test::rawHttp(
      "127.0.0.1", served.port(),
      "POST /fast HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "10000\r\n" +
          std::string(0x10000, 'b') + "\r\n0\r\n\r\n");
  EXPECT_EQ(atLimit.status, 200);
  EXPECT_EQ(atLimit.body.size(), 10u + 0x10000);
}

TEST(HttpService, ContinueHeadPipeliningStreamingAndFailingHandlers) {
  Gate gate;
  std::atomic<int> thrown{0};
  test::ServedMux served(muxWith(gate, thrown));
  ASSERT_GT(served.port(), 0);

  // Two requests in one write, the second announcing its body: both answered in order on
  // the one connection, the second after an interim 100.
  test::RawReply two = test::rawHttp(
      "127.0.0.1", served.port(),
      "HEAD /fast HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /fast HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n"
      "Connection: close\r\n\r\nbody");
  EXPECT_EQ(two.status, 200);
  EXPECT_EQ(two.header("content-length"), "10");  // the length of "fast HEAD ", not sent
  const std::string rest = two.body;
  EXPECT_NE(rest.find("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"), std::string::npos)
      << rest;
  EXPECT_EQ(rest.substr(rest.size() - 14), "fast POST body");

  test::RawReply file = test::rawGet(served.port(), "/file");
  ASSERT_EQ(file.body.size(), 200000u);
  EXPECT_EQ(file.body.substr(199990), "yzabcdefgh");  // 199990 is 24 past a multiple of 26
  EXPECT_EQ(file.header("content-length"), "200000");

  test::RawReply broken = test::rawGet(served.port(), "/throw");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, "500 Internal Server Error\n");
  EXPECT_EQ(thrown, 1);
}

// Has the server closed `fd`? Looks without waiting; bytes the server sent are skipped.
bool closedByServer(int fd) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return true;  // end of stream or reset
  }
}

// Connections held open by the test, by name, closed when it ends.
struct HeldConnections {
  std::map<std::string, int> fds;
  ~HeldConnections() {
    for (auto& [name, fd] : fds) close(fd);
  }
  void drop(const std::string& name) {
    close(fds.at(name));
    fds.erase(name);
  }
  void send(const std::string& name, const std::string& bytes) {
    ::send(fds.at(name), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // The named connections the server has closed, in name order.
  std::vector<std::string> closed() const {
    std::vector<std::string> out;
    for (const auto& [name, fd] : fds)
      if (closedByServer(fd)) out.push_back(name);
    return out;
  }
};

TEST(HttpService, IdleConnectionsGiveWayToNewClientsAtTheCaps) {
  Gate gate;
  std::atomic<int> thrown{0};
  HttpLimits limits;
  limits.maxConnectionsPerAddress = 3;
  limits.maxConnections = 6;
  // Nothing here may end by its own timeout.
  limits.idleTime = limits.requestTime = std::chrono::seconds(120);
  test::ServedMux served(muxWith(gate, thrown), "127.0.0.1", limits);
  const int port = served.port();
  ASSERT_GT(port, 0);
  HttpService& service = served.service();

  // Each connection is idle before the next one opens, so the order of use is known: a1..a3
  // never send a byte, b1..b3 have had one request answered and are kept alive.
  HeldConnections held;
  // `takesBack`: the idle connections the new one is expected to take the place of.
  auto open = [&](const std::string& name, const std::string& source, size_t takesBack = 0) {
    const size_t idleBefore = service.idleConnections();
    int fd = test::rawConnect("127.0.0.1", port, source);
    ASSERT_GE(fd, 0) << name;
    held.fds[name] = fd;
    if (name[0] == 'b') {
      held.send(name, "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
      std::string got;
      char buf[512];
      while (got.find("fast GET ") == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0) << name;
        got.append(buf, static_cast<size_t>(n));
      }
    }
    ASSERT_TRUE(test::waitFor([&] {
      return service.idleConnections() == idleBefore + 1 - takesBack;
    })) << name;
  };
  for (const char* name : {"a1", "a2", "a3"}) open(name, "127.0.0.11");
  for (const char* name : {"b1", "b2", "b3"}) open(name, "127.0.0.12");
  ASSERT_EQ(service.openConnections(), 6u);

  // At the total cap a client from a new address is served in place of the least recently
  // used idle connection of the address holding the most: a tie first, so a1.
  test::RawReply fresh = test::rawGet(port, "/fast", "", "127.0.0.1", "127.0.0.13");
  EXPECT_EQ(fresh.status, 200) << fresh.head;
  EXPECT_TRUE(test::waitFor([&] { return held.closed().size() == 1; }));
  EXPECT_EQ(held.closed(), std::vector<std::string>{"a1"});
  held.send("a3", "G");  // one byte of a request: a3 is busy now, and stays open
  ASSERT_TRUE(test::waitFor(
      [&] { return service.openConnections() == 5 && service.idleConnections() == 4; }));

  // The local host, for whom 127.0.0.12 now holds the most: its kept-alive b1 goes.
  open("c1", "127.0.0.14");  // the total cap again
  fresh = test::rawGet(port, "/fast");
  EXPECT_EQ(fresh.status, 200) << fresh.head;
  EXPECT_TRUE(test::waitFor([&] { return held.closed().size() == 2; }));
  EXPECT_EQ(held.closed(), (std::vector<std::string>{"a1", "b1"}));

  // At its own cap, below the total one, an address gives up its own least recently used
  // idle connection: a2, as a3 is busy.
  held.drop("c1");
  ASSERT_TRUE(test::waitFor([&] { return service.openConnections() == 4; }));
  open("a4", "127.0.0.11");
  open("a5", "127.0.0.11", 1);
  EXPECT_TRUE(test::waitFor([&] { return held.closed().size() == 3; }));
  EXPECT_EQ(held.closed(), (std::vector<std::string>{"a1", "a2", "b1"}));
  EXPECT_EQ(service.openConnections(), 5u);

  // With every connection busy nothing can give way: a new client is told so, and nothing
  // held is closed for it.
  open("d1", "127.0.0.15");
  for (const char* name : {"a4", "a5", "b2", "b3", "d1"}) held.send(name, "G");
  ASSERT_TRUE(test::waitFor([&] { return service.idleConnections() == 0; }));
  for (const char* source : {"127.0.0.16", "127.0.0.11", "127.0.0.1"}) {
    SCOPED_TRACE(source);
    test::RawReply full = test::rawGet(port, "/fast", "", "127.0.0.1", source);
    EXPECT_TRUE(full.ok);
    EXPECT_EQ(full.status, 503) << full.head;
    EXPECT_EQ(full.header("retry-after"), "5");
    EXPECT_EQ(full.header("connection"), "close");
    EXPECT_EQ(full.body, "503 Service Unavailable\n");
  }
  EXPECT_EQ(held.closed().size(), 3u);
  EXPECT_EQ(service.openConnections(), 6u);
}

}  // namespace
}  // namespace tovrik
