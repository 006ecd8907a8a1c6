// The one writer for JSON text that leaves the process: compact (no whitespace between
// tokens), object members in ascending byte order of their names, and strings escaped so
// the text is safe to embed in HTML (\u003c \u003e \u0026), safe for JavaScript (\u2028
// \u2029) and valid UTF-8 whatever bytes went in (each invalid byte becomes \ufffd).
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tovrik {

// Appends `s` as a JSON string, quotes included.
void appendJsonString(std::string& out, std::string_view s);
std::string jsonString(std::string_view s);

// Builds compact JSON into a caller's buffer. Members are written in the order they are
// given; the helpers below sort them. Misuse (a value where a key is due) is the caller's
// bug and is not diagnosed.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }
  void key(std::string_view name);

  void value(std::string_view s) {
    separate();
    appendJsonString(out_, s);
  }
  void value(const std::string& s) { value(std::string_view(s)); }
  void value(const char* s) { value(std::string_view(s)); }
  void value(bool b) {
    separate();
    out_ += b ? "true" : "false";
  }
  template <class T>
  requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>) void value(T v) {
    separate();
    appendInteger(v);
  }
  // Shortest text that reads back as the same double; NaN and infinities, which JSON
  // cannot hold, are written as null.
  void value(double v);
  void null();
  // Any std::variant whose alternatives this writer takes.
  template <class... T>
  void value(const std::variant<T...>& v) {
    std::visit([&](const auto& x) { value(x); }, v);
  }

 private:
  void open(char c);
  void close(char c);
  void separate();
  void appendInteger(long long v);
  void appendInteger(unsigned long long v);
  template <class T>
  void appendInteger(T v) {
    if constexpr (std::is_signed_v<T>)
      appendInteger(static_cast<long long>(v));
    else
      appendInteger(static_cast<unsigned long long>(v));
  }

  std::string& out_;
  std::vector<bool> first_;  // one per open container: nothing written in it yet
  bool afterKey_ = false;
};

// Writes a map-like range of (name, value) pairs as one object with its members in byte
// order. A range that is already in that order (std::map with std::less) is not re-sorted.
// `writeValue(JsonWriter&, const Value&)` writes each value.
template <class Range, class WriteValue>
void appendJsonObject(std::string& out, const Range& members, WriteValue&& writeValue) {
  using Pair = std::remove_cvref_t<decltype(*std::begin(members))>;
  std::vector<const Pair*> order;
  for (const auto& m : members) order.push_back(&m);
  auto byName = [](const Pair* a, const Pair* b) {
    return std::string_view(a->first) < std::string_view(b->first);
  };
  if (!std::is_sorted(order.begin(), order.end(), byName))
    std::sort(order.begin(), order.end(), byName);
  JsonWriter w(out);
  w.beginObject();
  for (const Pair* m : order) {
    w.key(m->first);
    writeValue(w, m->second);
  }
  w.endObject();
}

// Same, for values the writer takes directly (strings, integers, booleans, doubles,
// variants of these).
template <class Range>
std::string jsonObjectText(const Range& members) {
  std::string out;
  appendJsonObject(out, members, [](JsonWriter& w, const auto& v) { w.value(v); });
  return out;
}

// A parsed or built document in the outgoing form. Numbers keep their kind (integers
// plain, floating point as for JsonWriter::value(double)).
std::string jsonText(const nlohmann::json& doc);

}  // namespace tovrik
