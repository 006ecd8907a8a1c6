// The packed form of the historian's aggregates: one hour of one series' minute entries, or
// one day of its hour entries, min/avg/max in one small blob. Entries are delta-coded against
// the one before (slowly changing plant values give runs of zeros); a finished blob is also
// deflated, so a steady value costs a few bytes an hour. A blob still growing stays plain:
// it is rewritten every minute, and deflating it each time would cost more than it saves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrik {

// One aggregate: its slot in its blob (minute 0..59 of the hour, or hour 0..23 of the day), the
// least and the greatest value and the mean in tenths of the store's unit.
struct AggEntry {
  int slot = 0;
  int64_t min = 0;
  int64_t avg10 = 0;
  int64_t max = 0;
  bool operator==(const AggEntry&) const = default;
};

// Entries in ascending slot order, packed (and deflated when `deflate`); empty text for no
// entries.
std::string packAggEntries(const std::vector<AggEntry>& entries, bool deflate = true);
// The entries of a packed blob; nullopt when the blob is not one packAggEntries made.
std::optional<std::vector<AggEntry>> unpackAggEntries(std::string_view blob);
// Puts `entry` into `entries` (kept in slot order), replacing one of the same slot.
void putAggEntry(std::vector<AggEntry>& entries, const AggEntry& entry);

}  // namespace tovrik
