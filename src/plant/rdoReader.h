// The type K thermocouple table built into the program, its loading, and the conversion of a
// thermocouple voltage in microvolts to tenths of a degree Celsius.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovrik {

// The built-in table: "temperature,microvolts" lines, 0 °C upward, each ended by a line feed.
extern const char* const kRdoTableText;

// The built-in table, parsed at the first call: entry T is the voltage in microvolts at T °C.
// A bad line stops the loading with a message in the error log; the entries before it stay.
// The start-up calls it once, so that the polling path never pays for it.
const std::vector<int>& RdoTable();
// Parses any table text and appends its values to `out` (RdoTable's loader).
void loadRdoCsv(std::string_view text, std::vector<int>& out);

struct BinarySearchResult {
  int steps = 0;  // halving steps taken
  int index = 0;  // the entry found, or the one just below the target
  int value = 0;  // the entry's value
  bool found = false;
};

// Searches an ascending list. A target that is not in it ends at the entry just below,
// except below the first entry (index 0) and above the last (the last index).
BinarySearchResult BinarySearch(const std::vector<int>& dats, int target);

// Microvolts to tenths of °C by RdoTable(): 0 below the second entry, the last index times 10
// above the last entry, linear interpolation truncated to a tenth in between.
int CalcRdoWd(int mVy);
// The same over any table. An empty table gives 0.
int CalcRdoWd(const std::vector<int>& table, int mVy);

}  // namespace tovrik
