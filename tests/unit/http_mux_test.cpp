// The router: which pattern serves which path, the redirects to clean and slashed paths,
// the methods each route takes through a real server, and the form reader the handlers share.
#include "platform/http_mux.h"

#include <gtest/gtest.h>

#include <atomic>

#include "support/raw_http.h"
#include "support/served_mux.h"
#include "support/suite_labels.h"

namespace tovrik {
namespace {

// Every handler answers with its own pattern, so a reply shows who served it.
HttpMux tableMux(bool withRoot = true) {
  HttpMux mux;
  // The set mixes exact patterns, subtrees, a subtree nested in another, and one name registered
  // both ways ("/gl/tree" and "/gl/tree/"), so each matching rule has a pattern that can break it.
  std::vector<std::string> patterns = {"/gl/html/", "/gl/rtd",  "/gl/health/", "/gl/health/deep/",
                                       "/gl/hello", "/gl/tree", "/gl/tree/"};
  // Root goes in first on purpose of order: a router that took the first registered match would
  // serve every path from "/" and fail the table.
  if (withRoot) patterns.insert(patterns.begin(), "/");
  for (const std::string& p : patterns) {
    // The handler captures p by value, because the loop's reference points into a local vector
    // that is gone once the router is returned.
    Error err = mux.handle(p, [p](const HttpRequest&, HttpResponse& res) {
      res.status = 200;
      res.setContent(p, "text/plain");
    });
    EXPECT_FALSE(err) << p << ": " << err.text();
  }
  return mux;
}

// The request as the library hands it over: path decoded, target raw.
HttpResponse call(const HttpMux& mux, const std::string& target,
                  const std::string& method = "GET") {
  HttpRequest req;
  req.method = method;
  req.target = target;
  // Without a '?' find() gives npos, and substr(0, npos) is the whole target, so both forms take
  // the same line.
  req.path = decodeUrlPath(target.substr(0, target.find('?')));
  HttpResponse res;
  mux.serve(req, res);
  return res;
}

TOVRIK_SUITE_LABELS(HttpMux, threads);

// Needs the root pattern: a path that no longer pattern covers, such as "/gl/rtdx", must fall
// through to "/" rather than borrow "/gl/rtd". "/gl/health/deepx" shows the same at a subtree: it
// lacks the slash after "deep", so the shorter "/gl/health/" serves it.
TEST(HttpMux, ExactPathsSubtreesAndTheLongestMatch) {
  HttpMux mux = tableMux();
  struct Case {
    const char* target;
    const char* served;
  } cases[] = {
      {"/gl/rtd", "/gl/rtd"},
      {"/gl/rtd?x=1", "/gl/rtd"},
      {"/gl/rtd/", "/"},  // an exact pattern does not cover its subtree
      {"/gl/rtd/more", "/"},
      {"/gl/rtdx", "/"},
      {"/gl/hello", "/gl/hello"},
      {"/gl/html/", "/gl/html/"},
      {"/gl/html/a/b/c.htm", "/gl/html/"},
      {"/gl/health/", "/gl/health/"},
      {"/gl/health/time/unix", "/gl/health/"},
      {"/gl/health/deep/", "/gl/health/deep/"},
      {"/gl/health/deep/x", "/gl/health/deep/"},
      {"/gl/health/deepx", "/gl/health/"},
      {"/gl/tree", "/gl/tree"},  // exact and subtree side by side: no redirect
      {"/gl/tree/x", "/gl/tree/"},
      {"/", "/"},
      {"/nothing/at/all", "/"},
      {"/gl/html/a%20b.htm", "/gl/html/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse res = call(mux, c.target);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, c.served);
    // match() takes a decoded path without its query, so the target is cut and decoded here as
    // call() does; it must name the same pattern that served the request.
    EXPECT_EQ(
        mux.match(decodeUrlPath(std::string(c.target).substr(0, std::string(c.target).find('?')))),
        c.served);
  }
}

// The path is decoded before it is cleaned, so escaped dots and slashes count as real ones:
// "/gl/html/%2e%2e/%2e%2e/etc/passwd" becomes "/gl/html/../../etc/passwd", the two ".." take away
// "html" and "gl", and "/etc/passwd" is left. The location's path is then escaped afresh ("a b"
// gives "a%20b"), while the query is carried over raw, so "q=%41" stays as it was.
TEST(HttpMux, UncleanPathsAndBareSubtreesAreRedirected) {
  HttpMux mux = tableMux();
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/gl/health", "/gl/health/"},
      {"/gl/health?a=1&b=2", "/gl/health/?a=1&b=2"},
      {"/gl/html", "/gl/html/"},
      {"/gl/health/deep", "/gl/health/deep/"},
      {"/gl//rtd", "/gl/rtd"},
      {"//gl/rtd", "/gl/rtd"},
      {"/gl/./rtd", "/gl/rtd"},
      {"/gl/html/../rtd?q=%41", "/gl/rtd?q=%41"},
      {"/gl//health", "/gl/health/"},  // cleaned, then sent to the subtree in one step
      {"/gl/html/%2e%2e/%2e%2e/etc/passwd", "/etc/passwd"},
      {"/gl/html/..%2f..%2fsecret", "/secret"},
      {"/a/../../..", "/"},
      {"/gl//a b", "/gl/a%20b"},
      {"/gl//%E9%94%85", "/gl/%E9%94%85"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse res = call(mux, c.target);
    EXPECT_EQ(res.status, 301);
    EXPECT_EQ(res.header("Location"), c.location);
    // The link in the body is HTML, so the '&' of "?a=1&b=2" has to appear there as an entity
    // although the Location header holds it plain.
    EXPECT_NE(res.body.find(std::string("href=\"") + htmlEscape(c.location) + "\""),
              std::string::npos)
        << res.body;
  }
  // Only GET and HEAD carry the note; other methods get the bare redirect.
  HttpResponse post = call(mux, "/gl//rtd", "POST");
  EXPECT_EQ(post.status, 301);
  EXPECT_EQ(post.header("Location"), "/gl/rtd");
  EXPECT_EQ(post.body, "");
}

// With "/" registered an unmatched path would be served by it, so the router's own 404 can only be
// reached with the root left out.
TEST(HttpMux, WithoutARootUnmatchedPathsAreNotFound) {
  HttpMux mux = tableMux(false);
  HttpResponse res = call(mux, "/elsewhere");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
  EXPECT_EQ(mux.match("/elsewhere"), "");
}

// A refused registration returns a set Error, which tests as true. Repeats are judged on the whole
// pattern: "/gl/rtd2" is accepted although "/gl/rtd" is a prefix of it.
TEST(HttpMux, RefusesEmptyAndRepeatedPatterns) {
  HttpMux mux = tableMux();
  auto noop = [](const HttpRequest&, HttpResponse&) {};
  EXPECT_TRUE(mux.handle("", noop));
  EXPECT_EQ(mux.handle("/gl/rtd", noop).text(), "http: multiple registrations for /gl/rtd");
  EXPECT_TRUE(mux.handle("/gl/html/", noop));
  EXPECT_FALSE(mux.handle("/gl/rtd2", noop));
}

// The result always starts with a slash and keeps a trailing one only if the input ended in one:
// "/a//b//" gives "/a/b/", but "/a/./b/." gives "/a/b". A ".." at the top has nothing to remove,
// so in "/a/../../b" the first takes away "a", the second does nothing and "/b" remains. Names
// that merely begin with dots, like "..c", are ordinary.
TEST(HttpMux, CleanPathTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"/a//b//", "/a/b/"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/../../b", "/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/.b/..c", "/a/.b/..c"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(HttpMux, RoutesServeTheirOwnMethodsThroughTheServer) {
  auto mux = std::make_shared<HttpMux>();
  // Atomic because the handlers run on the server's threads; declared before the server so that it
  // is destroyed after it.
  std::atomic<int> calls{0};
  auto echo = [&calls](const HttpRequest& req, HttpResponse& res) {
    ++calls;
    // Method and body are both echoed, so "GET body" also proves that a body sent with GET reaches
    // the handler.
    res.setContent(req.method + " " + req.body, "text/plain");
  };
  ASSERT_FALSE(mux->handle("/echo", echo));
  // The method set is taken literally: with kHttpGet alone even HEAD is refused, whereas the route
  // without rules takes GET, HEAD and POST.
  ASSERT_FALSE(mux->handle("/read", echo, HttpRouteRules{.methods = kHttpGet, .anyOrigin = true}));
  test::ServedMux served(mux);
  const int port = served.port();
  ASSERT_GT(port, 0);

  // The table fixes the order of the checks. An unknown method gives 501 even on a missing path
  // (FOO /none), a known one on a missing path gives 404, and only a registered path can answer
  // 405 with its Allow list. Method names are case-sensitive, so "get" is unknown.
  struct Case {
    std::string method, path;
    int status;
    std::string body, allow;
  } cases[] = {
      {"GET", "/echo", 200, "GET body", ""},
      {"POST", "/echo", 200, "POST body", ""},
      {"HEAD", "/echo", 200, "", ""},
      {"GET", "/read", 200, "GET body", ""},
      {"PUT", "/echo", 405, "405 Method Not Allowed\n", "GET, HEAD, POST, OPTIONS"},
      {"POST", "/read", 405, "405 Method Not Allowed\n", "GET, OPTIONS"},
      {"HEAD", "/read", 405, "", "GET, OPTIONS"},
      {"OPTIONS", "/echo", 204, "", "GET, HEAD, POST, OPTIONS"},
      {"OPTIONS", "/read", 204, "", "GET, OPTIONS"},
      {"FOO", "/echo", 501, "501 Not Implemented\n", ""},
      {"get", "/read", 501, "501 Not Implemented\n", ""},
      {"DELETE", "/none", 404, "404 page not found\n", ""},
      {"FOO", "/none", 501, "501 Not Implemented\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    test::RawReply r = test::rawHttp(
        "127.0.0.1", port,
        c.method + " " + c.path +
            " HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody");
    EXPECT_EQ(r.status, c.status) << r.head;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("allow"), c.allow);
    // Only a route open to any origin tells a preflight so.
    const bool preflightOfOpenRoute = c.method == "OPTIONS" && c.path == "/read";
    EXPECT_EQ(r.header("access-control-allow-origin"), preflightOfOpenRoute ? "*" : "");
  }
  // HEAD is among them: its handler runs and only the body is withheld. The 204, 404, 405 and 501
  // answers come without calling a handler.
  EXPECT_EQ(calls, 4);  // the four answered 200

  // The server never cleans paths itself: the router sees the dot segments and redirects.
  test::RawReply dots = test::rawGet(port, "/x/../echo");
  EXPECT_EQ(dots.status, 301);
  EXPECT_EQ(dots.header("location"), "/echo");
}

HttpRequest formRequest(const std::string& method, const std::string& target,
                        const std::string& type, const std::string& body) {
  HttpRequest req;
  req.method = method;
  req.target = target;
  // The path is left undecoded here; the form tests use plain paths and take their values from the
  // target and the body.
  req.path = target.substr(0, target.find('?'));
  if (!type.empty()) req.addHeader("Content-Type", type);
  req.body = body;
  return req;
}

// Key "a" shows the order: 9 from the body, then 1 and 2 from the query as they stand there. A '+'
// reads as a space, a name without '=' gets an empty value, "=e" files under the empty name, and
// the empty pair in "&&" adds nothing.
TEST(HttpForm, BodyValuesComeBeforeQueryValues) {
  FormValues form;
  Error err = parseForm(
      formRequest("POST", "/p?a=1&b=x+y&a=2&flag&=e",
                  "application/x-www-form-urlencoded; charset=UTF-8", "a=9&c=%E9%94%85&&d="),
      form);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(form["a"], (std::vector<std::string>{"9", "1", "2"}));
  EXPECT_EQ(form["b"], (std::vector<std::string>{"x y"}));
  EXPECT_EQ(form["c"], (std::vector<std::string>{"锅"}));
  EXPECT_EQ(form["d"], (std::vector<std::string>{""}));
  EXPECT_EQ(form["flag"], (std::vector<std::string>{""}));
  EXPECT_EQ(form[""], (std::vector<std::string>{"e"}));
  EXPECT_EQ(formValue(form, "a"), "9");
  EXPECT_EQ(formValue(form, "absent"), "");
}

TEST(HttpForm, BodiesCountOnlyForFormPostsAndBadEscapesAreErrors) {
  FormValues form;
  EXPECT_FALSE(
      parseForm(formRequest("GET", "/p?a=1", "application/x-www-form-urlencoded", "a=9"), form));
  EXPECT_EQ(form["a"], (std::vector<std::string>{"1"}));

  // Each case starts from an empty form, since the same value is expected again and a leftover
  // would hide a query that was not read.
  form.clear();
  EXPECT_FALSE(parseForm(formRequest("POST", "/p?a=1", "text/plain", "a=9"), form));
  EXPECT_EQ(form["a"], (std::vector<std::string>{"1"}));

  form.clear();
  Error err = parseForm(formRequest("GET", "/p?a=%zz&b=2&c=%4", "", ""), form);
  // Two escapes are bad here, "%zz" and the cut-off "%4"; the first one met is the one reported.
  EXPECT_EQ(err.text(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(form["b"], (std::vector<std::string>{"2"}));  // the good pairs are still read
  EXPECT_EQ(form.count("a"), 0u);

  form.clear();
  // PUT counts as a form post too: the error can only come from the body, as the target has no
  // query.
  err = parseForm(formRequest("PUT", "/p", "application/x-www-form-urlencoded", "x=%4"), form);
  EXPECT_EQ(err.text(), "invalid URL escape \"%4\"");
}

// '?', '#' and '%' must be escaped because they would otherwise end the path or start an escape
// when the result is read as a URL. Slashes stay as separators, and a character beyond ASCII is
// escaped byte by byte, three for the one below.
TEST(HttpMux, EscapePathKeepsThePathSafeSet) {
  EXPECT_EQ(escapePath("/gl/html/gl1.htm"), "/gl/html/gl1.htm");
  EXPECT_EQ(escapePath("/a b/?#%\"<>"), "/a%20b/%3F%23%25%22%3C%3E");
  EXPECT_EQ(escapePath("/$&+,:;=@-._~"), "/$&+,:;=@-._~");
  EXPECT_EQ(escapePath("/锅"), "/%E9%94%85");
}

}  // namespace
}  // namespace tovrik
