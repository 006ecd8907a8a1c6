// The shared text readers (integers, trimming, splitting) and hex encoding for bytes shown
// in logs and stored as text.
#include "platform/text.h"

#include <limits>

namespace tovrik {

std::string_view trimBlanks(std::string_view text) {
  size_t b = text.find_first_not_of(kBlankChars);
  // Text of nothing but blanks ends here; substr would throw on a start of npos.
  if (b == std::string_view::npos) return {};
  return text.substr(b, text.find_last_not_of(kBlankChars) - b + 1);
}

std::vector<std::string> splitUnescaped(std::string_view text, char separator) {
  // Starting with one empty piece keeps back() valid and makes empty text yield one empty piece.
  std::vector<std::string> pieces(1);
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a backslash right before the separator is dropped; others stay as text. With ',' the
    // text a\,b,c gives "a,b" and "c".
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == separator) {
      pieces.back() += separator;
      ++i;
    } else if (text[i] == separator) {
      pieces.emplace_back();
    } else {
      pieces.back() += text[i];
    }
  }
  return pieces;
}

std::optional<int64_t> parseDecimal(std::string_view text, Beyond64 beyond) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) i = 1;
  if (i == text.size()) return std::nullopt;
  // Accumulated towards the sign, so that the most negative value fits.
  int64_t v = 0;
  bool beyondRange = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Later characters are still checked, so a non-digit after an overflow yields nullopt.
    if (beyondRange) continue;
    // Tested before multiplying, as signed overflow is undefined. At v = 922337203685477580 a 7
    // still fits, while an 8 fits only on the negative side, giving kMin.
    if (negative ? v < (kMin + d) / 10 : v > (kMax - d) / 10) {
      beyondRange = true;
      v = negative ? kMin : kMax;
    } else {
      v = negative ? v * 10 - d : v * 10 + d;
    }
  }
  if (beyondRange && beyond == Beyond64::kNoNumber) return std::nullopt;
  return v;
}

std::optional<int32_t> parseInt32(std::string_view text) {
  // Clamped 64-bit values still lie outside the int32_t range, so the check below refuses them
  // too.
  std::optional<int64_t> v = parseDecimal(text, Beyond64::kNearestEnd);
  if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return static_cast<int32_t>(*v);
}

std::vector<std::string_view> splitAt(std::string_view text, std::string_view separator) {
  // An empty separator would match at `from` forever without advancing.
  if (separator.empty()) return {text};
  std::vector<std::string_view> pieces;
  for (size_t from = 0;;) {
    const size_t at = text.find(separator, from);
    // The pieces point into `text`, which must outlive them; "a,,b," split at "," gives "a", "",
    // "b", "".
    pieces.push_back(text.substr(from, at == std::string_view::npos ? text.npos : at - from));
    if (at == std::string_view::npos) return pieces;
    from = at + separator.size();
  }
}

std::string hexText(const unsigned char* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    // High half first, so byte 10 becomes "0a"; unsigned bytes keep both indexes within 0 to 15.
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0x0f];
  }
  return out;
}

}  // namespace tovrik
