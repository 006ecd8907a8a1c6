// Static files through a real server: content types, conditional requests, byte ranges,
// directories, and requests that try to read outside the home directory.
#include "platform/static_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "support/raw_http.h"
#include "support/served_mux.h"
#include "support/suite_labels.h"
#include "support/tempdir.h"

namespace tovrik {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// The tests search reply bodies for this exact text, so it must not turn up in any served file,
// listing or error page.
const char* const kSecret = "SECRET-OUTSIDE-HOME";

// sys_days is midnight UTC, so the result doesn't depend on the machine's zone. It holds whole
// seconds because an HTTP date carries no fraction, and a file time with one would not compare
// equal to its own Last-Modified.
system_clock::time_point fixedTime() {
  using namespace std::chrono;
  return sys_days(year{2019} / 11 / 7) + hours(4);  // Thu, 07 Nov 2019 04:00:00 GMT
}

TOVRIK_SUITE_LABELS(StaticFilesTest, threads);

// Each test gets a newly built tree and its own server. The tree is complete before the server
// starts, and the tests only read it, so no request can meet a half-written file.
class StaticFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() + "/home";
    fs::create_directories(home_);
    // The secret lies beside home, not below it, so "../outside/secret.txt" from home names a file
    // that really exists. A 404 for it then proves a refusal and not just a wrong path.
    dir_.write("outside/secret.txt", kSecret);
    dir_.write("home/ten.txt", "0123456789");
    // The upper-case extension checks that the lookup ignores case.
    dir_.write("home/page.HTM", "<p>hi</p>");
    dir_.write("home/data.json", "{}");
    // The newline and blanks before the doctype check that sniffing skips leading white space
    // before it looks for a tag.
    dir_.write("home/noext-html", "\n  <!DOCTYPE html><html></html>");
    // The explicit length of 10 keeps the two NUL bytes at the end. Built from the bare literal,
    // the string would stop at the first NUL and hold 8 bytes.
    dir_.write("home/noext-png", std::string("\x89PNG\r\n\x1A\n\0\0", 10));
    dir_.write("home/noext-text", "plain words\n");
    dir_.write("home/noext-bin", std::string("\x01\x02\x03", 3));
    dir_.write("home/empty.txt", "");
    dir_.write("home/site/index.html", "INDEX");
    dir_.write("home/list/b.txt", "b");
    // This name and the next hold characters that mean something in HTML or in a URL, so the
    // listing has to escape both its links and its visible text.
    dir_.write("home/list/a<&>.txt", "a");
    dir_.write("home/list/c:d", "c");
    fs::create_directories(home_ + "/list/zsub");
    // The file clock may count from another epoch than the system clock, so the time has to be
    // converted and not just cast.
    fs::last_write_time(home_ + "/ten.txt", std::chrono::file_clock::from_sys(fixedTime()));
    // Links: one out to a file, one out to a directory, one that stays inside.
    fs::create_symlink(dir_.path() + "/outside/secret.txt", home_ + "/leak.txt");
    fs::create_symlink(dir_.path() + "/outside", home_ + "/leakdir");
    fs::create_symlink(home_ + "/ten.txt", home_ + "/inner-link.txt");

    auto mux = std::make_shared<HttpMux>();
    // The result of handle() tests false when the route was accepted. The pattern and the prefix
    // given to under() are the same, so "/s/ten.txt" reaches ten.txt in home.
    ASSERT_FALSE(mux->handle("/s/", StaticFiles(home_).under("/s/")));
    served_ = std::make_unique<test::ServedMux>(mux);
    port_ = served_->port();
    ASSERT_GT(port_, 0);
  }

  test::RawReply get(const std::string& target, const std::string& headers = "") {
    return test::rawGet(port_, target, headers);
  }

  // Members are destroyed in reverse order, so the server declared below goes away before the
  // directory it serves. Keep that order when adding members.
  test::TempDir dir_;
  std::string home_;
  std::unique_ptr<test::ServedMux> served_;
  int port_ = 0;
};

TEST_F(StaticFilesTest, ContentTypeByExtensionElseByTheFirstBytes) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"ten.txt", "text/plain; charset=utf-8"},
      {"page.HTM", "text/html; charset=utf-8"},
      {"data.json", "application/json"},
      {"noext-html", "text/html; charset=utf-8"},
      {"noext-png", "image/png"},
      {"noext-text", "text/plain; charset=utf-8"},
      {"noext-bin", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RawReply r = get(std::string("/s/") + c.name);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), c.type);
    EXPECT_EQ(r.body, test::readFile(home_ + "/" + c.name));  // sniffing must not eat bytes
  }
  // An empty file still needs an explicit length of 0, which tells the client that the reply is
  // complete.
  test::RawReply empty = get("/s/empty.txt");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header("content-length"), "0");
}

TEST_F(StaticFilesTest, LastModifiedAndConditionalRequests) {
  const std::string stamp = "Thu, 07 Nov 2019 04:00:00 GMT";
  test::RawReply full = get("/s/ten.txt");
  EXPECT_EQ(full.header("last-modified"), stamp);

  // The first four rows give a time at or after the file's, with the same instant written in all
  // three HTTP date forms, and get 304. One second earlier, 03:59:59, means the file has changed
  // since and gives 200. A date that can't be read is ignored. The row with If-None-Match repeats
  // the first row's date yet gets 200, because the tag condition takes precedence over the date.
  struct Case {
    std::string headers;
    int status;
    std::string body;
  } cases[] = {
      {"If-Modified-Since: " + stamp + "\r\n", 304, ""},
      {"If-Modified-Since: Fri, 08 Nov 2019 00:00:00 GMT\r\n", 304, ""},
      {"If-Modified-Since: Thursday, 07-Nov-19 04:00:00 GMT\r\n", 304, ""},
      {"If-Modified-Since: Thu Nov  7 04:00:00 2019\r\n", 304, ""},
      {"If-Modified-Since: Thu, 07 Nov 2019 03:59:59 GMT\r\n", 200, "0123456789"},
      {"If-Modified-Since: yesterday\r\n", 200, "0123456789"},
      {"If-Modified-Since: " + stamp + "\r\nIf-None-Match: \"x\"\r\n", 200, "0123456789"},
      {"If-Unmodified-Since: Wed, 06 Nov 2019 00:00:00 GMT\r\n", 412, ""},
      {"If-Unmodified-Since: " + stamp + "\r\n", 200, "0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    test::RawReply r = get("/s/ten.txt", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // A 304 has no body but must still carry the date, so the client can go on validating its
    // copy.
    if (c.status == 304) {
      EXPECT_EQ(r.header("last-modified"), stamp);
    }
  }
}

// Both ends of a range are inclusive, so 2-5 gives four bytes. A suffix counts from the end: -3
// starts at 10 - 3 = 7, and -30 is cut to the whole file. An end past the file is cut to 9, but a
// start at 10 or beyond leaves no byte to send and gives 416.
TEST_F(StaticFilesTest, ByteRangesAreClampedToTheFile) {
  struct Case {
    std::string range;
    int status;
    std::string body, contentRange;
  } cases[] = {
      {"bytes=2-5", 206, "2345", "bytes 2-5/10"}, {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},   {"bytes=-30", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"}, {"bytes=20-30", 416, "", "bytes */10"},
      {"bytes=10-", 416, "", "bytes */10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    test::RawReply r = get("/s/ten.txt", "Range: " + c.range + "\r\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // For a 416 the header names only the file's size, from which the client can work out a valid
    // range.
    EXPECT_EQ(r.header("content-range"), c.contentRange);
  }

  // Several ranges come back as one part that covers them all.
  test::RawReply multi = get("/s/ten.txt", "Range: bytes=4-5,0-1\r\n");
  // The ranges 4-5 and 0-1 are joined to 0-5 whatever their order, so bytes 2 and 3 are sent
  // although nobody asked for them.
  EXPECT_EQ(multi.status, 206);
  EXPECT_EQ(multi.body, "012345");
  EXPECT_EQ(multi.header("content-range"), "bytes 0-5/10");

  // A range tied to another version of the file gives the whole file.
  test::RawReply stale =
      get("/s/ten.txt", "Range: bytes=2-5\r\nIf-Range: Wed, 06 Nov 2019 00:00:00 GMT\r\n");
  // The If-Range date is a day older than the file, so the Range header is dropped and the status
  // is a plain 200, not 206 or 412.
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, "0123456789");
  test::RawReply fresh =
      get("/s/ten.txt", "Range: bytes=2-5\r\nIf-Range: Thu, 07 Nov 2019 04:00:00 GMT\r\n");
  EXPECT_EQ(fresh.status, 206);
  EXPECT_EQ(fresh.body, "2345");
}

TEST_F(StaticFilesTest, DirectoriesGiveTheirIndexOrAListing) {
  test::RawReply index = get("/s/site/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "INDEX");
  EXPECT_EQ(index.header("content-type"), "text/html; charset=utf-8");

  test::RawReply list = get("/s/list/");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.header("content-type"), "text/html; charset=utf-8");
  // Entries come sorted by name, and a directory gets a trailing slash. In a link "<" is
  // percent-encoded while "&" becomes an HTML entity; the visible text uses entities for both. The
  // "./" before c:d keeps a browser from reading "c:" as a URL scheme.
  EXPECT_EQ(list.body,
            "<pre>\n"
            "<a href=\"a%3C&amp;%3E.txt\">a&lt;&amp;&gt;.txt</a>\n"
            "<a href=\"b.txt\">b.txt</a>\n"
            "<a href=\"./c:d\">c:d</a>\n"
            "<a href=\"zsub/\">zsub/</a>\n"
            "</pre>\n");

  // A directory without its slash, and a file with one, are sent to the right form,
  // relative to where the client is and with the query kept.
  test::RawReply dir = get("/s/list?x=1");
  EXPECT_EQ(dir.status, 301);
  // Resolved against /s/list this leads to /s/list/, so the handler need not know the prefix it is
  // mounted under.
  EXPECT_EQ(dir.header("location"), "list/?x=1");
  test::RawReply file = get("/s/ten.txt/");
  EXPECT_EQ(file.status, 301);
  // Against /s/ten.txt/ the ".." climbs out of the supposed directory and gives /s/ten.txt.
  EXPECT_EQ(file.header("location"), "../ten.txt");
}

// The last target treats a file as a directory, which must look just like a missing name and not
// like a server error.
TEST_F(StaticFilesTest, MissingFilesAreNotFound) {
  for (const char* target : {"/s/nope.txt", "/s/list/nope/", "/s/ten.txt/more"}) {
    SCOPED_TRACE(target);
    test::RawReply r = get(target);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
  }
  // An error reply is never cut down to a requested range.
  test::RawReply ranged = get("/s/nope.txt", "Range: bytes=0-2\r\n");
  EXPECT_EQ(ranged.status, 404);
  EXPECT_EQ(ranged.body, "404 page not found\n");
}

// The targets climb with plain dots, with encoded dots or slashes in either case, from inside a
// subdirectory and after a doubled slash, and also go through links that lead out of home.
TEST_F(StaticFilesTest, NothingOutsideHomeIsEverRead) {
  const char* targets[] = {
      "/s/../outside/secret.txt",
      "/s/%2e%2e/outside/secret.txt",
      "/s/%2E%2E%2Foutside%2Fsecret.txt",
      "/s/..%2f..%2f/outside/secret.txt",
      "/s/list/../../outside/secret.txt",
      "/s/leak.txt",
      "/s/leakdir/secret.txt",
      "/s/leakdir/",
      "/s//../outside/secret.txt",
      "/s/./../outside/secret.txt",
  };
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    // Follow the router's redirects to wherever they lead: never to the secret.
    test::RawReply r = get(target);
    // Every body on the way is checked, not just the last. The limit of three hops ends a redirect
    // loop, and a reply that is still 301 then fails the 404 check below.
    for (int hops = 0; r.status == 301 && hops < 3; ++hops) {
      EXPECT_EQ(r.body.find(kSecret), std::string::npos);
      r = get(r.header("location"));
    }
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body.find(kSecret), std::string::npos);
  }
  // A link that stays inside home is an ordinary file.
  EXPECT_EQ(get("/s/inner-link.txt").body, "0123456789");

  // Without the router in front the file handler still refuses to climb.
  StaticFiles files(home_);
  for (const char* name : {"../outside/secret.txt", "list/../../outside/secret.txt",
                           "/../outside/secret.txt", "leak.txt"}) {
    SCOPED_TRACE(name);
    HttpRequest req;
    req.method = "GET";
    // The path keeps its ".." parts, which the router might have removed, so the refusal has to
    // come from serve() itself.
    req.path = req.target = std::string("/s/") + name;
    HttpResponse res;
    files.serve(req, res, name);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, "404 page not found\n");
    // With no streamed body, the text checked above is all that the reply holds.
    EXPECT_FALSE(res.streamed);
  }
}

// A tag matches in any case but must end where the name ends: "<TABLE>" is HTML, while "<tablet>"
// only begins alike and stays text. A leading byte order mark marks text, and empty content counts
// as text too.
TEST(StaticFilesTypes, SniffingAndDates) {
  EXPECT_EQ(sniffContentType("<?xml version=\"1.0\"?>"), "text/xml; charset=utf-8");
  EXPECT_EQ(sniffContentType("%PDF-1.4"), "application/pdf");
  EXPECT_EQ(sniffContentType("GIF89a..."), "image/gif");
  EXPECT_EQ(sniffContentType(std::string("\xFF\xD8\xFF\xE0", 4)), "image/jpeg");
  EXPECT_EQ(sniffContentType("<TABLE>"), "text/html; charset=utf-8");
  EXPECT_EQ(sniffContentType("<tablet>"), "text/plain; charset=utf-8");
  EXPECT_EQ(sniffContentType("\xEF\xBB\xBF锅炉"), "text/plain; charset=utf-8");
  EXPECT_EQ(sniffContentType(""), "text/plain; charset=utf-8");
  EXPECT_EQ(contentTypeByExtension("a/b.CSS"), "text/css; charset=utf-8");
  // Only a dot in the last path component starts an extension; the one in "a.dir" belongs to the
  // directory. The empty result means that the name alone doesn't tell the type.
  EXPECT_EQ(contentTypeByExtension("a.dir/noext"), "");

  EXPECT_EQ(httpDate(fixedTime()), "Thu, 07 Nov 2019 04:00:00 GMT");
  EXPECT_EQ(parseHttpDate("Thu, 07 Nov 2019 04:00:00 GMT"), fixedTime());
  // The zone must be GMT, the day must exist in its month, and nothing may follow the date.
  EXPECT_FALSE(parseHttpDate("Thu, 07 Nov 2019 04:00:00 CET"));
  EXPECT_FALSE(parseHttpDate("Thu, 31 Feb 2019 04:00:00 GMT"));
  EXPECT_FALSE(parseHttpDate("Thu, 07 Nov 2019 04:00:00 GMT trailing"));
  // Years the clock cannot hold are no dates (they used to overflow the conversion).
  EXPECT_FALSE(parseHttpDate("Sun Nov  6 08:49:37 199"));
  // A 64-bit count of nanoseconds reaches about 292 years either side of 1970, so neither 199 nor
  // 9999 fits a clock of that kind.
  EXPECT_FALSE(parseHttpDate("Fri, 31 Dec 9999 23:59:59 GMT"));
}

}  // namespace
}  // namespace tovrik
