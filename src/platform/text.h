// Default text forms of values, as the logs and the console print them: numbers in
// decimal, booleans as true/false, an error as its message ("<nil>" for none), a list as
// its elements separated by single spaces inside "[" and "]". And the small readers of text
// every module shares: whole decimal integers, trimming, splitting.
#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "platform/error.h"

namespace tovrik {

inline std::string toText(std::string_view s) { return std::string(s); }
inline std::string toText(const std::string& s) { return s; }
inline std::string toText(const char* s) { return s ? std::string(s) : std::string(); }
inline std::string toText(bool b) { return b ? "true" : "false"; }
inline std::string toText(const Error& e) { return e.text(); }
template <class T>
  requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>)
std::string toText(T v) {
  return fmt::format("{}", v);
}
inline std::string toText(char c) { return std::string(1, c); }
template <std::floating_point T>
std::string toText(T v) {
  return fmt::format("{}", v);
}
template <class T>
std::string toText(const std::vector<T>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    out += toText(list[i]);
  }
  out += ']';
  return out;
}

// The values joined by single spaces, as a print-line writes them (without the newline).
template <class... A>
std::string joinSpaced(const A&... values) {
  std::string out;
  bool first = true;
  ((out += (first ? "" : " "), out += toText(values), first = false), ...);
  return out;
}

// printf-style formatting of the system's own format texts. A format that does not fit its
// values must not take the calling task down: the text is kept, with the failure shown as
// " %!(<reason>)" before any final newline.
template <class... A>
std::string sprintf(std::string_view format, const A&... args) {
  try {
    return fmt::sprintf(format, args...);
  } catch (const std::exception& e) {
    std::string text(format);
    bool newline = !text.empty() && text.back() == '\n';
    if (newline) text.pop_back();
    text += " %!(";
    text += e.what();
    text += ')';
    if (newline) text += '\n';
    return text;
  }
}

// The pieces of `text` between the separators, empty ones included: "a,,b" gives "a", "",
// "b"; a text without a separator, the empty text too, is one piece. The pieces point into
// `text`. An empty separator leaves the text whole.
std::vector<std::string_view> splitAt(std::string_view text, std::string_view separator);

// Split at every `separator` that no backslash escapes: "a\,b,c" gives "a,b" and "c" (the
// escaping backslash is dropped, every other backslash stays). Empty pieces are kept, the
// empty text is one empty piece.
std::vector<std::string> splitUnescaped(std::string_view text, char separator);

// The white space trimmed from texts: space, tab, line ends, vertical tab, form feed.
inline constexpr std::string_view kBlankChars = " \t\r\n\v\f";

// `text` without the white space around it.
std::string_view trimBlanks(std::string_view text);

// How a whole decimal integer beyond the 64-bit range reads: as no number, or as the
// nearest end of the range (for a caller that refuses large values rather than text).
enum class Beyond64 { kNoNumber, kNearestEnd };

// A whole decimal integer: an optional sign, then at least one digit, and nothing else (no
// blanks, no second sign, no base prefix). Leading zeros are allowed.
std::optional<int64_t> parseDecimal(std::string_view text, Beyond64 beyond = Beyond64::kNoNumber);

// The same within 32 bits; a value outside reads as no number.
std::optional<int32_t> parseInt32(std::string_view text);

// Lower-case hex, two digits a byte, nothing between.
std::string hexText(const unsigned char* data, size_t size);
inline std::string hexText(const std::vector<unsigned char>& bytes) {
  return hexText(bytes.data(), bytes.size());
}

}  // namespace tovrik
