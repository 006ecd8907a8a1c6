// The JSON text writer beyond the store: nested containers, documents, member order and
// numbers.
#include "platform/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <variant>

namespace tovrik {
namespace {

// Compares the exact bytes produced by JsonWriter, driven call by call, and by jsonText and
// jsonObjectText, given whole values. The writer appends to the caller's string and places the
// commas, while the caller opens and closes containers in matching order and gives a key before
// each object member.
TEST(JsonWriter, NestedContainersAreCompactWithCommasInPlace) {
  std::string out;
  JsonWriter w(out);
  w.beginObject();
  w.key("a");
  w.beginArray();
  w.value(1);
  w.value("x<");
  w.beginObject();
  w.endObject();
  w.beginArray();
  w.endArray();
  w.null();
  w.endArray();
  w.key("b");
  w.value(false);
  w.key("c");
  // The largest uint64_t would turn negative as a signed value and lose digits as a double.
  w.value(uint64_t{18446744073709551615u});
  w.endObject();
  EXPECT_EQ(out, R"({"a":[1,"x\u003c",{},[],null],"b":false,"c":18446744073709551615})");
}

TEST(JsonWriter, DoublesAreShortestAndNonFiniteIsNull) {
  std::vector<std::pair<double, std::string>> cases = {{1.5, "1.5"},  {-0.25, "-0.25"},
                                                       {0.1, "0.1"},  {1e21, "1e+21"},
                                                       {NAN, "null"}, {INFINITY, "null"}};
  for (const auto& [v, want] : cases) {
    std::string out;
    JsonWriter(out).value(v);
    EXPECT_EQ(out, want);
    // The shortest text must still read back as the same double.
    if (std::isfinite(v)) {
      EXPECT_EQ(nlohmann::json::parse(out).get<double>(), v);
    }
  }
}

TEST(JsonText, DocumentsAndMapsComeOutInByteOrder) {
  auto doc = nlohmann::json::parse(
      R"({"zeta": {"b": 2, "a": [true, null, "é&"]}, "Alpha": -3, "mid": 2.5, "u": 7})");
  EXPECT_EQ(jsonText(doc),
            R"({"Alpha":-3,"mid":2.5,"u":7,"zeta":{"a":[true,null,"é\u0026"],"b":2}})");

  // An unordered_map has no order to rely on, so keys are sorted by bytes: B (0x42), a (0x61), b
  // (0x62), then é, whose UTF-8 starts with 0xC3.
  std::unordered_map<std::string, std::variant<int, std::string, bool>> members = {
      {"b", 2}, {"a", std::string("x")}, {"é", true}, {"B", 1}};
  EXPECT_EQ(jsonObjectText(members), R"({"B":1,"a":"x","b":2,"é":true})");
}

}  // namespace
}  // namespace tovrik
