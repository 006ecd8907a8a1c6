// Reply-header parsing, reply decoding, correction formulas and the correction step.
#include "plant/reply_decoder.h"

#include <algorithm>
#include <cstdint>

#include "plant/rdoReader.h"
#include "platform/logs.h"
#include "platform/text.h"

namespace tovrik {
namespace {

bool isWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool isCountDigit(char c) {
  return c >= '1' && c <= '9';
}
bool isTypeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Counts beyond this only ever skip past the end of a 23-byte reply; capping them keeps the
// offset arithmetic far from overflow whatever the configuration says.
constexpr int64_t kMaxCount = 1'000'000'000;

struct ItemMatch {
  std::string_view name;
  int64_t count = 0;
  char type = 0;
  size_t begin = 0, end = 0;  // the part of the item the match covers
};

// A search (not anchored, leftmost match first) for "(?:([a-zA-Z0-9_]+):)?([1-9]+)([a-zA-Z-]?)".
// At each start the optional name is tried first. A name is a run of word characters, and
// ':' is not one, so the only run that can be followed by ':' is the longest one.
bool matchItem(std::string_view s, ItemMatch& m) {
  auto digitsFrom = [&](size_t p) {
    size_t q = p;
    int64_t count = 0;
    while (q < s.size() && isCountDigit(s[q])) {
      count = count < kMaxCount ? count * 10 + (s[q] - '0') : kMaxCount;
      ++q;
    }
    m.count = count < kMaxCount ? count : kMaxCount;
    m.type = q < s.size() && isTypeChar(s[q]) ? s[q] : 0;
    m.end = m.type ? q + 1 : q;
  };
  for (size_t p = 0; p < s.size(); ++p) {
    size_t run = p;
    while (run < s.size() && isWordChar(s[run])) ++run;
    m.begin = p;
    if (run > p && run + 1 < s.size() && s[run] == ':' && isCountDigit(s[run + 1])) {
      m.name = s.substr(p, run - p);
      digitsFrom(run + 1);
      return true;
    }
    if (isCountDigit(s[p])) {
      m.name = {};
      digitsFrom(p);
      return true;
    }
  }
  return false;
}

Error itemError(int index, std::string_view item) {
  return Error::make(sprintf("第%d数据项格式错误:%s", index, std::string(item)));
}

bool isUpper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool isSignedType(char t) {
  return t == 0 || t == 'i' || t == 'I';
}

}  // namespace

ResHdr ResHdr::Parse(std::string_view header) {
  ResHdr h;
  h.text = std::string(header);
  int64_t offset = 0;
  int index = 0;
  for (std::string_view piece : splitAt(header, ",")) {
    const std::string_view item = trimBlanks(piece);
    ItemMatch m;
    if (!matchItem(item, m)) {
      h.err = itemError(index, item);
      h.items.clear();
      h.needed = 0;
      return h;
    }
    ResItem it;
    it.index = index;
    it.text = std::string(item);
    it.key = m.name.empty() ? sprintf("d%02x", offset) : std::string(m.name);
    it.count = m.count;
    it.type = m.type;
    it.offset = offset;
    if (it.yields()) h.needed = std::max(h.needed, offset + it.count);
    h.items.push_back(std::move(it));
    offset += m.count;
    ++index;
  }
  return h;
}

Error DecodeDat(const uint8_t* res, size_t size, const ResHdr& hdr, DatMap& out,
                ErrTimesMap& errtimes, int maxTimes) {
  out.clear();
  DLOG_PRINTLN("DecodeDat", hexText(res, size));
  if (hdr.err) return hdr.err;
  if (static_cast<int64_t>(size) < hdr.needed) {
    // The header does not fit the reply: name the first item that runs past its end.
    for (const ResItem& it : hdr.items)
      if (it.yields() && it.offset + it.count > static_cast<int64_t>(size))
        return itemError(it.index, it.text);
  }
  for (const ResItem& it : hdr.items) {
    if (!it.yields()) {
      DLOG_PRINTF("%d %s %s %d %c %d", it.index, it.text, it.key, it.count, it.type ? it.type : ' ',
                  it.offset);
      continue;
    }
    const uint8_t* p = res + it.offset;
    int32_t value = 0;
    unsigned raw = 0;
    if (it.count == 1) {
      raw = p[0];
      value = isSignedType(it.type) ? static_cast<int8_t>(p[0]) : static_cast<int32_t>(p[0]);
    } else {
      raw = isUpper(it.type) ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]);
      if (raw == 0xFEEF || raw == 0xFEEE) {
        int32_t& n = errtimes[it.key];
        if (n < INT32_MAX) ++n;
        if (n > maxTimes)
          out.insert_or_assign(it.key, raw == 0xFEEF ? kMarkerNoValue : kMarkerNoValue2);
        DLOG_PRINTF("%d %s %s %d %c %d %04x marker %d", it.index, it.text, it.key, it.count,
                    it.type ? it.type : ' ', it.offset, raw, n);
        continue;
      }
      value = isSignedType(it.type) ? static_cast<int16_t>(raw) : static_cast<int32_t>(raw);
    }
    out.insert_or_assign(it.key, value);
    DLOG_PRINTF("%d %s %s %d %c %d %x %d", it.index, it.text, it.key, it.count,
                it.type ? it.type : ' ', it.offset, raw, value);
  }
  return {};
}

std::vector<std::string> ResHdrDoubts(std::string_view header) {
  std::vector<std::string> doubts;
  int index = 0;
  for (std::string_view piece : splitAt(header, ",")) {
    const std::string_view item = trimBlanks(piece);
    ItemMatch m;
    if (!matchItem(item, m)) {
      doubts.push_back(itemError(index, item).text() + "，该回复头不解码");
    } else if (m.begin != 0 || m.end != item.size()) {
      const std::string read(item.substr(m.begin, m.end - m.begin));
      doubts.push_back(sprintf("第%d数据项%s只按%s读取", index, std::string(item), read));
    }
    ++index;
  }
  return doubts;
}

namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Is the number of a correction operation written in one of its forms? Values out of range
// are written correctly and saturate; text such as "abc", "" or "0x" is not a number.
bool isFormularNumber(std::string_view str) {
  std::string_view s = trimBlanks(str);
  std::string_view digits;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    digits = s.substr(2);
    hex = true;
  } else if (!s.empty() && (s.back() == 'H' || s.back() == 'h')) {
    digits = s.substr(0, s.size() - 1);
    hex = true;
  } else {
    digits = !s.empty() && (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
  }
  if (digits.empty()) return false;
  for (char c : digits)
    if (hex ? !isHexDigit(c) : (c < '0' || c > '9')) return false;
  return true;
}

bool isFormularOperator(char c) {
  return c == '*' || c == '+' || c == '-' || c == '/';
}

}  // namespace

std::vector<std::string> FormularDoubts(std::string_view formula) {
  std::vector<std::string> doubts;
  int index = 0;
  for (std::string_view op : splitAt(formula, ",")) {
    if (op.empty() || !isFormularOperator(op[0]) || !isFormularNumber(op.substr(1)))
      doubts.push_back(sprintf("第%d项\"%s\"不起作用", index, std::string(op)));
    ++index;
  }
  return doubts;
}

int32_t parseInt(std::string_view str) {
  std::string_view s = trimBlanks(str);
  if (s.empty()) return 0;
  std::string_view hex;
  bool isHex = false;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    hex = s.substr(2);
    isHex = true;
  } else if (s.back() == 'H' || s.back() == 'h') {
    hex = s.substr(0, s.size() - 1);
    isHex = true;
  }
  if (isHex) {
    if (hex.empty()) return 0;
    uint64_t v = 0;
    bool over = false;
    for (char c : hex) {
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return 0;
      if (!over) {
        v = v << 4 | d;
        if (v > UINT32_MAX) over = true;
      }
    }
    // Same bits as a signed 32-bit integer; too many bits read as FFFFFFFF.
    return static_cast<int32_t>(over ? UINT32_MAX : static_cast<uint32_t>(v));
  }
  // Decimal values saturate at the 32-bit limits.
  const int64_t v = parseDecimal(s, Beyond64::kNearestEnd).value_or(0);
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

int32_t calc(int32_t x, std::string_view args) {
  // Unsigned arithmetic wraps modulo 2^32 without undefined behaviour.
  uint32_t v = static_cast<uint32_t>(x);
  size_t start = 0;
  while (true) {
    size_t comma = args.find(',', start);
    std::string_view op =
        args.substr(start, comma == std::string_view::npos ? args.npos : comma - start);
    // An operation whose number is not written as a number does nothing (reported at
    // start): "*abc" reading as "*0" would wipe the value out.
    if (!op.empty() && isFormularNumber(op.substr(1))) {
      int32_t a = parseInt(op.substr(1));
      uint32_t ua = static_cast<uint32_t>(a);
      switch (op[0]) {
        case '*':
          v *= ua;
          break;
        case '+':
          v += ua;
          break;
        case '-':
          v -= ua;
          break;
        case '/':
          if (a == -1) {
            v = 0u - v;
          } else if (a != 0) {
            v = static_cast<uint32_t>(static_cast<int32_t>(v) / a);
          }
          break;
        default:
          break;
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return static_cast<int32_t>(v);
}

void CorrectDats(DatMap& dats, const FormularMap& formular, std::string_view rdoDats) {
  if (formular.empty()) return;
  // Entries are added after the walk so that they are never corrected themselves and the
  // result does not depend on the order of the walk.
  std::vector<std::pair<std::string, int32_t>> added;
  for (auto& [key, value] : dats) {
    auto* x = std::get_if<int32_t>(&value);
    if (!x) continue;
    auto f = formular.find(key);
    if (f == formular.end()) continue;
    int32_t y = calc(*x, f->second);
    DLOG_PRINTF("formular:[%s %s %d %d]", key, f->second, *x, y);
    added.emplace_back(key + ":0", *x);
    if (isRdoKey(rdoDats, key)) {
      added.emplace_back(key + ":1", y);
      int32_t t = CalcRdoWd(y);
      DLOG_PRINTF("formular:[%s rdo %d %d]", key, y, t);
      *x = t;
    } else {
      *x = y;
    }
  }
  for (auto& [key, value] : added) dats.insert_or_assign(std::move(key), value);
}

}  // namespace tovrik
