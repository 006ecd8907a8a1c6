/*
 * Drives FlagSet through a small table of four flags, one of them backed by an HttpServer through
 * setter and getter callbacks. Each parse case builds a new table, feeds it one argument list and
 * checks the outcome with either the message or the values that reached the bound variables. The
 * help text is compared whole, so order and spacing count. HttpServer's own splitting of address
 * and context is tested last, without the flag layer.
 */
#include "platform/flags.h"

#include <gtest/gtest.h>

#include "services/httpd.h"

namespace tovrik {
namespace {

// The callbacks capture this and the flags are registered with the members' addresses, so a Table
// must not be copied or moved.
struct Table {
  bool v = false;
  std::string s;
  int n = 0;
  HttpServer http;
  FlagSet flags{"prog"};
  Table() {
    flags.var(
        "httpd", "启动HttpServer", [this](const std::string& x) { return http.Set(x); },
        [this] { return http.String(); });
    flags.boolVar(&v, "v", false, "版本");
    flags.stringVar(&s, "redis", "127.0.0.1:6379", "地址\n\t第二行");
    flags.intVar(&n, "redis-db", 1, "库号");
  }
};

// The name ends at the first equals sign, so -redis=a=b yields a=b. Integers take base prefixes:
// 0x10 is 16 and 010 is 8.
TEST(Flags, AcceptsEveryFormOfNameAndValue) {
  struct Case {
    std::vector<std::string> args;
    bool v;
    std::string s;
    int n;
  } cases[] = {
      {{}, false, "127.0.0.1:6379", 1},
      {{"-v"}, true, "127.0.0.1:6379", 1},
      {{"--v=false", "-redis", "h:1"}, false, "h:1", 1},
      {{"-redis=a=b", "--redis-db", "0x10"}, false, "a=b", 16},
      {{"-redis-db=-3", "-v=1"}, true, "127.0.0.1:6379", -3},
      {{"-redis-db=010"}, false, "127.0.0.1:6379", 8},
      // Parsing stops at the first argument that is not a flag.
      {{"-v", "positional", "-redis-db=x"}, true, "127.0.0.1:6379", 1},
      {{"--", "-redis-db=x"}, false, "127.0.0.1:6379", 1},
  };
  for (const auto& c : cases) {
    Table t;
    auto r = t.flags.parse(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(r.outcome, FlagSet::Outcome::kOk) << r.message;
    EXPECT_EQ(t.v, c.v);
    EXPECT_EQ(t.s, c.s);
    EXPECT_EQ(t.n, c.n);
  }
}

// 99999999999 is all digits but does not fit an int, so it fails like x does. Help is an outcome
// of its own with an empty message.
TEST(Flags, RejectsUnknownFlagsBadValuesAndAnswersHelp) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string message;
  } cases[] = {
      {{"-nosuch"}, FlagSet::Outcome::kError, "flag provided but not defined: -nosuch"},
      {{"-redis-db=x"},
       FlagSet::Outcome::kError,
       "invalid value \"x\" for flag -redis-db: parse error"},
      {{"-redis-db=99999999999"},
       FlagSet::Outcome::kError,
       "invalid value \"99999999999\" for flag -redis-db: parse error"},
      {{"-v=maybe"},
       FlagSet::Outcome::kError,
       "invalid boolean value \"maybe\" for -v: parse error"},
      {{"-redis"}, FlagSet::Outcome::kError, "flag needs an argument: -redis"},
      {{"---redis=x"}, FlagSet::Outcome::kError, "bad flag syntax: ---redis=x"},
      {{"-httpd=nonsense"},
       FlagSet::Outcome::kError,
       "invalid value \"nonsense\" for flag -httpd: 格式错误"},
      {{"-h"}, FlagSet::Outcome::kHelp, ""},
      {{"-help"}, FlagSet::Outcome::kHelp, ""},
      {{"--help"}, FlagSet::Outcome::kHelp, ""},
  };
  for (const auto& c : cases) {
    Table t;
    auto r = t.flags.parse(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(Flags, UsageListsFlagsInOrderWithTheirDefaults) {
  Table t;
  // Flags appear in the order they were registered, not by name. The second line of the redis text
  // gets the indent plus its own tab, hence two tabs, and a false boolean shows no default.
  EXPECT_EQ(t.flags.usage(),
            "Usage of prog:\n"
            "  -httpd value\n    \t启动HttpServer (default :80/gl@html)\n"
            "  -v\n    \t版本\n"
            "  -redis string\n    \t地址\n    \t\t第二行 (default \"127.0.0.1:6379\")\n"
            "  -redis-db int\n    \t库号 (default 1)\n");
}

TEST(HttpServerFlag, TakesAddressAndContextOrRefusesTheText) {
  struct Case {
    std::string text;
    bool ok;
    std::string addr, ctx;
  } cases[] = {
      {"127.0.0.1:8080/gl", true, "127.0.0.1:8080", "/gl"},
      {":80", true, ":80", ""},
      {"plant-pc.local:81/a_b/c", true, "plant-pc.local:81", "/a_b/c"},
      {"localhost", false, ":80", "/gl"},
      {"host:/gl", false, ":80", "/gl"},
      {"h:80/g?l", false, ":80", "/gl"},
      {"h:80/gl ", false, ":80", "/gl"},
  };
  for (const auto& c : cases) {
    HttpServer h;
    Error e = h.Set(c.text);
    SCOPED_TRACE(c.text);
    EXPECT_EQ(!e, c.ok);
    if (e) {
      EXPECT_EQ(e.text(), "格式错误");
    }
    // Refused text must leave both address and context at their defaults, even where the part
    // before the slash was good, as in h:80/g?l.
    EXPECT_EQ(h.addr, c.addr);
    EXPECT_EQ(h.ctx, c.ctx);
    EXPECT_EQ(h.home, "html");
  }
}

}  // namespace
}  // namespace tovrik
