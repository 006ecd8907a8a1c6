// The HTTP service on a real port: root redirect, static pages, health, request echo, the
// data route, the allowlist and access rule, client addresses, and what happens when the
// port is taken.
#include "services/httpd.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "plant/gl.h"
#include "plant/rtd.h"
#include "platform/logs.h"
#include "support/checks.h"
#include "support/debug_log.h"
#include "support/error_log_capture.h"
#include "support/ports.h"
#include "support/raw_http.h"
#include "support/served_mux.h"
#include "support/suite_labels.h"
#include "support/tempdir.h"

namespace tovrik {
namespace {

WallTime fixedNow() {
  using namespace std::chrono;
  // 04:00:05 UTC on that day: 1573084800 seconds at midnight, plus 14400, plus 5, is the
  // 1573099205 that the Unix time route must return.
  return sys_days(year{2019} / 11 / 7) + hours(4) + seconds(5);
}

// The value passes through the INI reader before the allowlist splits it, so the tests cover both
// steps together.
IniFile iniWithAuth(const std::string& auth) {
  IniFile ini;
  EXPECT_FALSE(ini.loadText("[http]\nauth = " + auth + "\n"));
  return ini;
}

TOVRIK_SUITE_LABELS(HttpdTest, threads);

// One HttpServer listening on a free loopback port, served on its own thread, with boilers
// (by default one at address 1) and a store of its own.
class HttpdTest : public ::testing::Test {
 protected:
  HttpdTest() { boilersAt({1}); }

  // Serves afresh (on a new port) when it was serving already.
  void start(const std::string& ctx = "/gl", const std::string& home = "") {
    // Must come first: assigning a new thread to serving_ while it still holds a running one would
    // end the process. On the first start there is no thread yet and joinable() skips the join.
    stopServing();
    port_ = test::freePort();
    srv_.addr = "127.0.0.1:" + std::to_string(port_);
    srv_.ctx = ctx;
    // Without a home the pages come from the empty temporary directory; only tests that need real
    // pages name another one.
    srv_.home = home.empty() ? dir_.path() : home;
    // The server gets plain pointers to the fixture's members, which therefore have to outlive it.
    srv_.deps.boilers = &boilers_;
    srv_.deps.store = &store_;
    srv_.now = fixedNow;
    // Binding happens on the test's thread, so a failure shows here before any thread exists, and
    // a request made right after start() finds the port already taken by this server. The
    // assertion returns from start() only; the test body would go on.
    Error err = srv_.Listen(iniWithAuth(""));
    ASSERT_FALSE(err) << err.text();
    serving_ = std::thread([this] { srv_.Serve(); });
  }
  void stopServing() {
    // Stop comes before the join, since Serve() has to be told to return or the join would wait
    // for ever. A repeated call finds nothing to join, so a test may stop serving itself and still
    // pass through TearDown.
    srv_.Stop();
    if (serving_.joinable()) serving_.join();
  }
  // Runs before the members are destroyed; destroying a thread that is still joinable would end
  // the process.
  void TearDown() override { stopServing(); }

  // Only while not serving: the routes read the list.
  void boilersAt(std::initializer_list<int> addrs) {
    // The list is emptied in place, so a pointer already handed to the server stays valid while
    // the boilers in it are replaced. The given order is kept, as the root redirect depends on
    // which boiler comes first.
    boilers_.clear();
    for (int a : addrs) boilers_.push_back(std::make_unique<GuoLu>(static_cast<uint8_t>(a)));
  }

  test::RawReply get(const std::string& target, const std::string& headers = "") {
    return test::rawGet(port_, target, headers);
  }
  test::RawReply send(const std::string& request) {
    return test::rawHttp("127.0.0.1", port_, request);
  }

  // Members are destroyed from last to first, so the server goes before the store, the boilers and
  // the directory it uses.
  test::TempDir dir_;
  BoilerList boilers_;
  Rtd store_;
  HttpServer srv_;
  int port_ = 0;
  std::thread serving_;
};

// The redirect hangs on the root pattern, so it also catches near misses of real routes:
// "/gl/hello/" is not "/gl/hello", and "/gl/" is no route of its own. The method does not matter
// either, as the POST shows.
TEST_F(HttpdTest, EverythingUnmatchedGoesToTheFirstBoilerPage) {
  start();
  for (const char* target : {"/", "/nothing/here?x=1", "/gl/rtd/", "/gl", "/gl/", "/gl/hello/"}) {
    SCOPED_TRACE(target);
    test::RawReply r = get(target);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("location"), "/gl/html/gl1.htm");
  }
  test::RawReply post = send(
      "POST /elsewhere HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
      "Connection: close\r\n\r\n");
  EXPECT_EQ(post.status, 301);
  EXPECT_EQ(post.header("location"), "/gl/html/gl1.htm");

  // Serving has to end before the list changes. With addresses 4 and 2 the redirect must name gl4,
  // the first in the list and not the lowest.
  stopServing();
  boilersAt({4, 2});
  start();
  EXPECT_EQ(get("/").header("location"), "/gl/html/gl4.htm");
}

// A controller configured without boilers still serves; it has no boiler page to send
// anyone to, nothing to list and nothing to command.
TEST_F(HttpdTest, WithoutBoilersTheRootIsNotFoundAndNothingIsListed) {
  // The constructor has already put in boiler 1, so the list is emptied before the first start.
  boilersAt({});
  start();
  test::RawReply root = get("/");
  EXPECT_EQ(root.status, 404);
  EXPECT_EQ(root.body, "404 page not found\n");
  // The list must be an empty array; null or a missing key would not compare equal to it.
  EXPECT_EQ(nlohmann::json::parse(get("/gl/plant").body)["boilers"], nlohmann::json::array());
  test::RawReply bpq = get("/gl/bpq?gl=l1&sb=1&dz=qd");
  EXPECT_EQ(bpq.status, 400);
  EXPECT_EQ(bpq.body, "锅炉代码错误：l1");
}

// With no prefix the old "/gl/rtd" is no longer a route and falls to the root, which redirects it,
// while "/health" still gets its own redirect to the slashed form.
TEST_F(HttpdTest, AnEmptyContextPutsEveryRouteAtTheTop) {
  start("");
  EXPECT_EQ(get("/").header("location"), "/html/gl1.htm");
  EXPECT_EQ(get("/health/").body, "ok");
  EXPECT_EQ(get("/health").header("location"), "/health/");
  EXPECT_EQ(get("/rtd").header("content-type"), "application/json");
  EXPECT_EQ(get("/gl/rtd").status, 301);
}

// The two time routes are exact and the rest of the subtree answers "ok", so one extra slash or
// segment, as in "/gl/health/time/", turns the time into "ok".
TEST_F(HttpdTest, HealthAnswersTimeUnixTimeOrOk) {
  start();
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/gl/health/time", 200, isoTime(fixedNow())},
      {"/gl/health/time/unix", 200, "1573099205"},
      {"/gl/health/", 200, "ok"},
      {"/gl/health/anything", 200, "ok"},
      {"/gl/health/time/", 200, "ok"},
      {"/gl/health/time/unix/x", 200, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    test::RawReply r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
  test::RawReply bare = get("/gl/health?x=1");
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.header("location"), "/gl/health/?x=1");
}

// The lines of the section that starts after `from` and ends before `to`, sorted: headers
// and parameters come in no particular order.
std::vector<std::string> sectionLines(const std::string& body, const std::string& from,
                                      const std::string& to) {
  size_t b = body.find(from);
  size_t e = body.find(to);
  if (b == std::string::npos || e == std::string::npos || e < b) return {"<missing section>"};
  // Takes what lies between the two markers: from the end of the first up to the start of the
  // second. A marker that is absent or out of order gives a placeholder line instead, which
  // matches no expected list and so fails visibly.
  std::vector<std::string> lines = test::linesOf(body.substr(b + from.size(), e - b - from.size()));
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The request is written out by hand to control spelling and order. "x-test" and "X-Test" must
// come out as one header with both values in the order sent, and the repeated "a" likewise as "1
// 0".
TEST_F(HttpdTest, HelloEchoesTheRequestInItsFourParts) {
  start();
  test::RawReply r = send(
      "GET /gl/hello?b=2&a=1&a=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nx-test: one\r\n"
      "X-Test: two\r\nCookie: c1=v1; c2=\"a b\"; bad name=1\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  // The first line shows the target as it was sent, query included and in its original order.
  const std::string first = "GET /gl/hello?b=2&a=1&a=0\n---------Header----------\n";
  EXPECT_EQ(r.body.substr(0, first.size()), first);
  EXPECT_EQ(
      sectionLines(r.body, "---------Header----------\n", "---------Cookies----------\n"),
      (std::vector<std::string>{"\tConnection=[close]", "\tCookie=[c1=v1; c2=\"a b\"; bad name=1]",
                                "\tHost=[127.0.0.1]", "\tX-Test=[one two]"}));
  // Cookies keep request order; the malformed one is left out.
  const std::string rest =
      "---------Cookies----------\n"
      "\tc1=v1\tc1=v1\n"
      "\tc2=a b\tc2=\"a b\"\n"
      "\n---------Form----------\n";
  size_t at = r.body.find("---------Cookies----------\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(r.body.substr(at, rest.size()), rest);
  // The form is the last section, so an end marker is appended to give sectionLines something to
  // stop at.
  EXPECT_EQ(sectionLines(r.body + "<end>", "\n---------Form----------\n", "<end>"),
            (std::vector<std::string>{"\ta=[1 0]", "\tb=[2]"}));
}

TEST_F(HttpdTest, HelloReadsFormBodiesAndReportsBadEscapes) {
  start();
  // The declared length is exact: "a=9&" is 4 bytes, "c=" 2 and the three escapes 9, together 15.
  // The body's 9 is listed before the query's 1.
  test::RawReply post = send(
      "POST /gl/hello?a=1 HTTP/1.1\r\nHost: h\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\n"
      "Content-Length: 15\r\nConnection: close\r\n\r\na=9&c=%E9%94%85");
  ASSERT_EQ(post.status, 200);
  EXPECT_EQ(post.body.substr(0, 19), "POST /gl/hello?a=1\n");
  EXPECT_EQ(sectionLines(post.body + "<end>", "\n---------Form----------\n", "<end>"),
            (std::vector<std::string>{"\ta=[9 1]", "\tc=[锅]"}));

  // A bad escape is not an HTTP error: the answer stays 200 and the message takes the place of the
  // form section, so even the good "ok=1" is not listed. Comparing the end of the body proves that
  // nothing follows.
  test::RawReply bad = get("/gl/hello?ok=1&a=%zz");
  ASSERT_EQ(bad.status, 200);
  const std::string tail = "\n---------Form----------\ninvalid URL escape \"%zz\"\n";
  ASSERT_GE(bad.body.size(), tail.size());
  EXPECT_EQ(bad.body.substr(bad.body.size() - tail.size()), tail);

  // Other methods of HTTP are not echoed, only named in the answer.
  for (const char* method : {"PUT", "DELETE", "PATCH"}) {
    test::RawReply r = send(std::string(method) +
                            " /gl/hello HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n"
                            "Connection: close\r\n\r\n");
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.header("allow"), "GET, HEAD, POST, OPTIONS") << method;
  }
}

TEST_F(HttpdTest, OversizedBodiesAreRefused) {
  start();
  // 102400 bytes with a truthful Content-Length, so the size is the only thing to refuse.
  std::string body(100 * 1024, 'x');
  test::RawReply r =
      send("POST /gl/hello HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_EQ(r.status, 413);
}

TEST_F(HttpdTest, ServesTheRepositoryPlantPage) {
  // The macro is joined to "/html" as neighbouring string literals, so the build has to define it
  // as a quoted string.
  start("/gl", TOVRIK_SOURCE_DIR "/html");
  // The page the root redirect names exists and polls the data route beside it.
  test::RawReply page = get(get("/").header("location"));
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  // The links are relative and tie pages to routes: from "/gl/html/gl1.htm" the script resolves to
  // "/gl/html/display.js" and "../rtd" to "/gl/rtd". Moving the pages to another depth would break
  // the polling.
  EXPECT_NE(page.body.find("<script src=\"display.js\"></script>"), std::string::npos);
  test::RawReply script = get("/gl/html/display.js");
  ASSERT_EQ(script.status, 200);
  EXPECT_EQ(script.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_NE(script.body.find("\"../rtd\""), std::string::npos);
  // The directory itself answers with the overview of all boilers.
  EXPECT_EQ(get("/gl/html").header("location"), "/gl/html/");
  test::RawReply overview = get("/gl/html/");
  ASSERT_EQ(overview.status, 200);
  EXPECT_NE(overview.body.find("<script src=\"display.js\"></script>"), std::string::npos);
  EXPECT_EQ(get("/gl/html/none.htm").status, 404);
  // One page serves every bus address under the names bookmarks know.
  test::RawReply boilerPage = get("/gl/html/boiler.htm");
  ASSERT_EQ(boilerPage.status, 200);
  // Addresses 1 to 255 written plainly get the same bytes as boiler.htm, so no file per boiler is
  // needed.
  for (const char* name : {"gl1.htm", "gl9.htm", "gl12.htm", "gl255.htm"}) {
    EXPECT_EQ(get(std::string("/gl/html/") + name).body, boilerPage.body) << name;
  }
  // Each name misses by one detail: below the range, above it, a leading zero, a longer extension,
  // a prefix before "gl".
  for (const char* name : {"gl0.htm", "gl256.htm", "gl01.htm", "gl1.html", "xgl1.htm"}) {
    EXPECT_EQ(get(std::string("/gl/html/") + name).status, 404) << name;
  }
}

TEST_F(HttpdTest, PlantRouteSaysWhetherTheClientMayCommand) {
  start();
  // The route asks the server's access rule, as the control routes do.
  srv_.bmd.clear();
  test::RawReply refused = get("/gl/plant");
  // Rebuilding from an empty setting brings back the loopback entries, so the same client is now
  // allowed. The route itself answers 200 in both cases and only its "control" field changes.
  srv_.buildAllowlist(iniWithAuth(""));
  test::RawReply allowed = get("/gl/plant");
  ASSERT_EQ(refused.status, 200);
  EXPECT_EQ(refused.header("content-type"), "application/json");
  auto doc = nlohmann::json::parse(refused.body);
  EXPECT_EQ(doc["client"], "127.0.0.1");
  EXPECT_EQ(doc["control"], false);
  ASSERT_EQ(doc["boilers"].size(), 1u);
  EXPECT_EQ(doc["boilers"][0]["addr"], 1);
  EXPECT_EQ(nlohmann::json::parse(allowed.body)["control"], true);
}

TEST_F(HttpdTest, DataRoutesServeTheStoreAsJson) {
  store_.Set("httpd_test_key", std::string("<锅炉>"));
  start();
  test::RawReply rtd = get("/gl/rtd");
  test::RawReply settings = get("/gl/gl_settings");
  for (const test::RawReply* r : {&rtd, &settings}) {
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("content-type"), "application/json");
    EXPECT_EQ(r->header("access-control-allow-origin"), "*");
    EXPECT_EQ(r->body, store_.StringJson());
  }
  EXPECT_NE(rtd.body.find("\"httpd_test_key\":\"\\u003c锅炉\\u003e\""), std::string::npos);
}

TEST(HttpdAllowlist, BuiltFromTheAuthSetting) {
  HttpServer srv;
  // Spaces and tabs around entries are trimmed, empty entries dropped, and "\," stands for a comma
  // inside an entry, giving "a,b". The final dot of "10.0.1." is kept, as it marks a subnet
  // prefix.
  srv.buildAllowlist(iniWithAuth("10.0.1., 192.168.0.5 ,, \t ,a\\,b,"));
  EXPECT_EQ(srv.bmd, (std::set<std::string>{"127.0.0.1", "localhost", "::1", "10.0.1.",
                                            "192.168.0.5", "a,b"}));
  // On the same server a rebuild replaces the list: the earlier entries are gone and the three
  // loopback names are back without any setting.
  srv.buildAllowlist(IniFile());
  EXPECT_EQ(srv.bmd, (std::set<std::string>{"127.0.0.1", "localhost", "::1"}));
}

TEST(HttpdAllowlist, WholeAddressesSubnetPrefixesAndBlocks) {
  HttpServer srv;
  srv.buildAllowlist(
      iniWithAuth("10.0.1.,192.168.0.5,172.16.0.0/12,fd00:5:,fd00::/16,10.9.0.0/33"));
  // Capturing starts after the list is built, so the text holds only what the IsAllow calls write.
  test::ScopedDebugLog debug(test::ScopedDebugLog::kCapture);
  struct Case {
    const char* client;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", true},    {"127.0.0.10", false},   {"127.0.0.100", false},
      {"::1", true},          {"10.0.1.77", true},     {"10.0.2.1", false},
      {"192.168.0.5", true},  {"192.168.0.50", false}, {"192.168.0.51", false},
      {"192.168.0.4", false}, {"172.16.0.1", true},    {"172.31.255.255", true},
      {"172.32.0.1", false},  {"fd00:5::9", true},     {"fd00:6::9", true},
      {"fd01::1", false},     {"10.9.0.1", false},     {"", false},
      {"127.0.0.2", false},
  };
  for (const Case& c : cases) EXPECT_EQ(srv.IsAllow("plant", c.client), c.allowed) << c.client;
  const std::string log = debug.text();
  // One line for each refused client in the table, the empty address included, and none for those
  // allowed.
  EXPECT_EQ(test::countOf(log, "\n"), 11u) << log;
  EXPECT_EQ(log.rfind("http access deny: 127.0.0.10 plant\n", 0), 0u) << log;
  EXPECT_TRUE(log.ends_with("\nhttp access deny: 127.0.0.2 plant\n")) << log;
}

TEST(HttpdAllowlist, IllegualAgumentsKeepsTheHeadersAlreadySet) {
  HttpServer srv;
  HttpRequest req;
  HttpResponse res;
  res.setHeader("Access-Control-Allow-Origin", "*");
  srv.IllegualAguments(res, req, "参数缺失");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "参数缺失");
  EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");

  // Here a content type is already set, and the call must not add a second one beside it.
  HttpResponse json;
  json.setHeader("Content-Type", "application/json");
  srv.IllegualAguments(json, req, "bad");
  EXPECT_EQ(json.body, "bad");
  EXPECT_EQ(json.headerCount("Content-Type"), 1u);
}

TOVRIK_SUITE_LABELS(HttpdClientAddress, threads);

TEST(HttpdClientAddress, AsTheAccessRuleSeesIt) {
  // A dual-stack listener, as an empty host gives: IPv4 peers must still show as dotted
  // addresses, or no allowlist entry could ever match them.
  auto mux = std::make_shared<HttpMux>();
  // Address and host are joined with '|', which occurs in neither, so a single comparison checks
  // both.
  ASSERT_FALSE(mux->handle("/who", [](const HttpRequest& req, HttpResponse& res) {
    res.setContent(ClientAddress(req) + "|" + RequestHost(req), "text/plain");
  }));
  test::ServedMux served(mux, "::");
  const int port = served.port();
  if (port <= 0) GTEST_SKIP() << "no IPv6 on this machine";

  auto who = [&](const std::string& host, const std::string& source, const std::string& hostHdr) {
    return test::rawHttp(host, port,
                         "GET /who HTTP/1.1\r\nHost: " + hostHdr + "\r\nConnection: close\r\n\r\n",
                         source)
        .body;
  };
  EXPECT_EQ(who("127.0.0.1", "", "plant-pc:8080"), "127.0.0.1|plant-pc");
  EXPECT_EQ(who("127.0.0.1", "127.0.0.2", "10.0.0.1"), "127.0.0.2|10.0.0.1");
  // An IPv6 peer shows as its address, so the allowlist can name it.
  EXPECT_EQ(who("::1", "", "[::1]:80"), "::1|[");
}

TOVRIK_SUITE_LABELS(HttpdListen, threads);

TEST(HttpdListen, APortInUseIsRefusedWithTheConsoleMessage) {
  test::TempDir dir;
  HttpServer first;
  // Both servers are given this same address; the first must hold it before the second tries.
  first.addr = "127.0.0.1:" + std::to_string(test::freePort());
  first.home = dir.path();
  ASSERT_FALSE(first.Listen(IniFile()));
  std::thread serving([&] { first.Serve(); });

  // A second copy on the same port: the library would share it silently if we let it.
  HttpServer second;
  second.addr = first.addr;
  second.home = dir.path();
  Error err = second.Listen(IniFile());
  EXPECT_EQ(err.text(), "listen tcp " + first.addr + ": Address already in use");
  // The console text wraps the error it is given, so the address appears twice: once in the hint
  // about a program already running and once in the error itself.
  EXPECT_EQ(second.ListenFailureText(err), "启动失败:请检查程序是否已经启动或端口[" + first.addr +
                                               "]是否被占用:listen tcp " + first.addr +
                                               ": Address already in use");
  // Serving what was never bound ends at once.
  second.Serve();

  // The first one is unaffected.
  EXPECT_EQ(test::rawGet(std::stoi(first.addr.substr(10)), "/gl/health/").body, "ok");
  // Joined only after Stop, and before `first` is destroyed, since the thread is still using it.
  first.Stop();
  serving.join();

  HttpServer badPort;
  // 99999 is above 65535, the highest port, so Listen refuses it with a message of its own instead
  // of a system error.
  badPort.addr = ":99999";
  EXPECT_EQ(badPort.Listen(IniFile()).text(), "listen tcp :99999: invalid port");
}

// The listening socket of this process bound to loopback `port`, or -1.
int listeningSocketOn(int port) {
  // Linux lists a process's open descriptors here, one entry named after each number; this reaches
  // a socket that the server does not hand out.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int listening = 0;
    socklen_t optLen = sizeof listening;
    // getsockname fails for descriptors that are not sockets, which skips files and pipes.
    // Connections accepted by the server share its local port, so SO_ACCEPTCONN is what tells the
    // listener from them.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optLen) == 0 && listening)
      return fd;
  }
  return -1;
}

TOVRIK_SUITE_LABELS(HttpdServe, threads);

TEST(HttpdServe, ALostListeningSocketIsReportedAndTheServiceListensAfresh) {
  test::TempDir dir;
  test::ErrorLogCapture errLog;
  HttpServer srv;
  const int port = test::freePort();
  srv.addr = "127.0.0.1:" + std::to_string(port);
  srv.home = dir.path();
  // Polls, because the service needs a moment to come up, both at first and after the socket is
  // lost.
  auto healthy = [&] {
    return test::waitFor([&] { return test::rawGet(port, "/gl/health/").body == "ok"; });
  };
  ASSERT_FALSE(srv.Listen(IniFile()));
  std::stop_source stop;
  // Serve is given a stop token here, and that token is what ends it at the bottom of the test,
  // with no call to Stop().
  std::thread running([&] { srv.Serve(stop.get_token()); });
  ASSERT_TRUE(healthy());

  // What an accept error does to the library's loop: the socket stops accepting for good.
  const int fd = listeningSocketOn(port);
  // Checked before the shutdown, which on -1 would do nothing and let the test pass without any
  // loss.
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_RDWR);
  // The port is the same as before, so an "ok" means the service has bound its old address again.
  EXPECT_TRUE(healthy());
  EXPECT_NE(errLog.text().find("HttpServer: 监听中断，重新监听 " + srv.addr), std::string::npos)
      << errLog.text();

  // The task's stop ends serving.
  stop.request_stop();
  // The thread uses srv and stop, so it has to finish before they are destroyed; a Serve that
  // ignored the stop would hang here.
  running.join();
}

}  // namespace
}  // namespace tovrik
