// Run-mode selectors and program identity, and the flag table that sets them.
#pragma once

#include <functional>
#include <string>

#include "platform/flags.h"

namespace tovrik {

inline constexpr const char* kShortName = "tovrik";
inline constexpr const char* kVersion = "0.9.1.19110712";

// "---" + `event` + short name + "-v" + version + "----------" + the local time now + "--":
// the line that marks a start ("start:") or a stop ("stop:") of the program.
std::string ProgramBanner(const std::string& event);

extern bool startMode_version;
extern std::string startMode_KzbSimulatorArgs;
extern std::string startMode_hdr;
extern std::string startMode_485ServerArgs;
extern std::string rdoFile;

// Prints the usage text of the flags on standard error. Set by the entry, which owns the
// flag table, for start-up steps that reject an argument after parsing.
extern std::function<void()> printFlagUsage;

// Registers the program's flags, in the order the usage text lists them.
void registerFlags(FlagSet& flags);

}  // namespace tovrik
