// Hex encoding for bytes shown in logs and stored as text.
#include "platform/text.h"

namespace tovrik {

std::string_view trimBlanks(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  size_t b = text.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return text.substr(b, text.find_last_not_of(blanks) - b + 1);
}

std::vector<std::string_view> splitAt(std::string_view text, std::string_view separator) {
  if (separator.empty()) return {text};
  std::vector<std::string_view> pieces;
  for (size_t from = 0;;) {
    const size_t at = text.find(separator, from);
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
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0x0f];
  }
  return out;
}

}  // namespace tovrik
