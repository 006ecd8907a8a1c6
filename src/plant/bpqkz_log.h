// The control journal writer: one record per operator action (start, stop, a frequency
// setting) appended to the frequency settings file, which start-up replays in order.
#pragma once

#include <string>
#include <vector>

#include "platform/append_file.h"
#include "platform/error.h"
#include "platform/timefmt.h"

namespace tovrik {

// The record "<yyyy-mm-dd hh:mm:ss>,<gldm>,<sbdm>,<infos joined by ','>\n" for time `t`.
std::string BpqkzLogRecord(WallTime t, const std::string& gldm, const std::string& sbdm,
                           const std::vector<std::string>& infos);

// Nothing in a record is quoted, so a field holding a comma, a double quote or a line break
// would split or swallow records at the replay and restore settings nobody asked for.
// Such a record is refused: it is reported in the error log and not written.
extern const Error ErrBpqkzLogField;

// Appends the record for now (`infos`: the action, and for a setting its value) to `file`
// with one AppendFile, so records of concurrent callers never mix. Failures are already in
// the error log (and told to `watch`, when given) when they are returned; callers may
// ignore them.
Error save_bpqkz_log(const std::string& file, WallTime t, const std::string& gldm,
                     const std::string& sbdm, const std::vector<std::string>& infos,
                     WriteWatch* watch = nullptr);

}  // namespace tovrik
