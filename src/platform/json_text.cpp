// JSON text writer: string escaping with UTF-8 repair, compact containers, numbers.
#include "platform/json_text.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace tovrik {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that can be copied as they are: printable ASCII other than the quote, the
// backslash and the three characters that would let the text close an HTML element.
constexpr bool plainByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Length of the well-formed UTF-8 sequence starting at s[i] (non-ASCII lead byte), or 0
// when the byte does not start one: overlong forms, surrogates, code points above U+10FFFF
// and cut-off sequences are all refused, so each of their bytes is replaced on its own.
size_t utf8Length(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> unsigned { return k < s.size() ? (unsigned char)s[k] : 0u; };
  unsigned c = at(i);
  auto cont = [](unsigned b, unsigned lo = 0x80, unsigned hi = 0xBF) { return b >= lo && b <= hi; };
  if (c >= 0xC2 && c <= 0xDF) return cont(at(i + 1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return cont(at(i + 1), lo, hi) && cont(at(i + 2)) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(at(i + 1), lo, hi) && cont(at(i + 2)) && cont(at(i + 3)) ? 4 : 0;
  }
  return 0;
}

void appendU(std::string& out, unsigned code) {
  char e[6] = {
      '\\',           'u', kHex[(code >> 12) & 15], kHex[(code >> 8) & 15], kHex[(code >> 4) & 15],
      kHex[code & 15]};
  out.append(e, 6);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && plainByte((unsigned char)s[run])) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) break;
    unsigned char c = (unsigned char)s[i];
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          appendU(out, c);  // other control characters and < > &
      }
      ++i;
      continue;
    }
    size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (n == 3 && c == 0xE2 && (unsigned char)s[i + 1] == 0x80 &&
               ((unsigned char)s[i + 2] == 0xA8 || (unsigned char)s[i + 2] == 0xA9)) {
      appendU(out, (unsigned char)s[i + 2] == 0xA8 ? 0x2028 : 0x2029);
      i += 3;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  out += '"';
}

std::string jsonString(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

void JsonWriter::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_ += ',';
  first_.back() = false;
}

void JsonWriter::open(char c) {
  separate();
  out_ += c;
  first_.push_back(true);
}

void JsonWriter::close(char c) {
  out_ += c;
  if (!first_.empty()) first_.pop_back();
}

void JsonWriter::key(std::string_view name) {
  separate();
  appendJsonString(out_, name);
  out_ += ':';
  afterKey_ = true;
}

void JsonWriter::appendInteger(long long v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::appendInteger(unsigned long long v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::value(double v) {
  separate();
  if (!std::isfinite(v)) {
    out_ += "null";
    return;
  }
  out_ += fmt::format("{}", v);
}

void JsonWriter::null() {
  separate();
  out_ += "null";
}

namespace {

void writeDoc(JsonWriter& w, const nlohmann::json& doc) {
  switch (doc.type()) {
    case nlohmann::json::value_t::object: {
      // The library keeps object members in a std::map, which is already byte order.
      w.beginObject();
      for (const auto& [name, member] : doc.items()) {
        w.key(name);
        writeDoc(w, member);
      }
      w.endObject();
      break;
    }
    case nlohmann::json::value_t::array:
      w.beginArray();
      for (const auto& element : doc) writeDoc(w, element);
      w.endArray();
      break;
    case nlohmann::json::value_t::string:
      w.value(doc.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::boolean:
      w.value(doc.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
      w.value(doc.get<long long>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      w.value(doc.get<unsigned long long>());
      break;
    case nlohmann::json::value_t::number_float:
      w.value(doc.get<double>());
      break;
    default:  // null, discarded, binary
      w.null();
  }
}

}  // namespace

std::string jsonText(const nlohmann::json& doc) {
  std::string out;
  JsonWriter w(out);
  writeDoc(w, doc);
  return out;
}

}  // namespace tovrik
