// Reply decoding: the reply-header language that turns a control board's fixed-format reply
// into named values, the correction formulas that rescale them (calc, parseInt) and the
// correction step that also converts thermocouple values to temperatures.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace tovrik {

// A decoded value: a signed 32-bit integer, or a marker text (kMarkerNoValue,
// kMarkerNoValue2) for an item the board reported without a value.
using DatValue = std::variant<int32_t, std::string>;
using DatMap = std::map<std::string, DatValue, std::less<>>;
// Data key -> correction formula.
using FormularMap = std::map<std::string, std::string, std::less<>>;
// Data key -> number of replies that carried a marker word for it.
using ErrTimesMap = std::map<std::string, int32_t, std::less<>>;

inline constexpr const char* kMarkerNoValue = "-X-";   // word FEEF
inline constexpr const char* kMarkerNoValue2 = "-#-";  // word FEEE

// One item of a reply header, as parsed once.
struct ResItem {
  int index = 0;       // position in the header, 0-based
  std::string text;    // the item, trimmed (for messages)
  std::string key;     // its name, or "d%02x" of its offset
  int64_t count = 0;   // bytes covered; only 1 and 2 yield a value
  char type = 0;       // type letter, '-' for a skip, 0 for none
  int64_t offset = 0;  // byte offset of the item in the reply
  bool yields() const { return type != '-' && (count == 1 || count == 2); }
};

// A reply header parsed into its items, so decoding a reply walks a list instead of
// re-reading text. A header with an item that is not understood keeps the error of the
// first such item; every decode with it fails with that error.
struct ResHdr {
  std::string text;
  std::vector<ResItem> items;
  Error err;
  int64_t needed = 0;  // bytes a reply must have for every value item to fit

  static ResHdr Parse(std::string_view header);
};

// Decodes `res` with a parsed header into `out` (cleared first). Marker words count in
// `errtimes` and give their marker text once a key's count exceeds `maxTimes`. On an error
// (a malformed header, or a value item beyond the end of the reply) `out` is left empty
// and no counter moves: the reply is to be skipped as a whole.
Error DecodeDat(const uint8_t* res, size_t size, const ResHdr& hdr, DatMap& out,
                ErrTimesMap& errtimes, int maxTimes);

// Items of a reply header not read as they are written, one text each: an item the pattern
// does not match at all (the header then decodes nothing), and one of which it takes only a
// part ("l1_lt_yl:0u" is read as the unnamed count-1 item "1", "2%" as "2").
std::vector<std::string> ResHdrDoubts(std::string_view header);

// Operations of a correction formula that do nothing, one text each: an empty one, one
// whose first character is not * + - /, and one whose number is not written in one of the
// number forms ("*abc").
std::vector<std::string> FormularDoubts(std::string_view formula);

// Applies a correction formula (operations separated by ",") to x, wrapping around in
// 32 bits. Division by zero, empty operations and operations whose number is not written
// in one of the number forms leave the value unchanged.
int32_t calc(int32_t x, std::string_view args);

// One number of a correction formula: decimal (saturating at the 32-bit limits), "0x"
// prefixed or "H" suffixed hexadecimal (32 bits, more reads as -1); anything invalid is 0.
int32_t parseInt(std::string_view str);

// `datKey` occurs in `rdoDats` as a substring (deliberately not a list-membership test).
inline bool isRdoKey(std::string_view rdoDats, std::string_view datKey) {
  return rdoDats.find(datKey) != std::string_view::npos;
}

// The correction step over one decoded reply: every integer whose key has a formula gets
// its raw value under key + ":0" and the corrected one under the key; for thermocouple
// keys (isRdoKey on `rdoDats`) the corrected microvolts go under key + ":1" and the key
// holds the temperature in tenths of a degree. Marker texts and keys without a formula are
// left as they are; entries added here are never themselves corrected.
void CorrectDats(DatMap& dats, const FormularMap& formular, std::string_view rdoDats);

}  // namespace tovrik
