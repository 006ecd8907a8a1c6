// The HTTP service under a router, over real sockets: parked routes and their bound, the
// size limits with their statuses, interim and HEAD replies, pipelined requests, streamed
// bodies, and a handler that throws.
#include "platform/http_service.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/checks.h"
#include "support/raw_http.h"
#include "support/served_mux.h"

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

}  // namespace
}  // namespace tovrik
