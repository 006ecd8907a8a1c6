// Run-mode selectors with their flag defaults.
#include "modes.h"

#include "logs.h"
#include "platform/timefmt.h"

namespace tovrik {

// While this and the next two keep their defaults, run() reaches normal mode; it tests version,
// then simulator, then header, and the first one set wins.
bool startMode_version = false;
std::string startMode_KzbSimulatorArgs;
std::string startMode_hdr;
std::string startMode_485ServerArgs = "COM1:1,2";
std::string rdoFile = "rdo.xlsx";
std::function<void()> printFlagUsage;

std::string ProgramBanner(const std::string& event) {
  return tovrik::sprintf("---%s%s-v%s----------%s--", event, kShortName, kVersion,
                         isoTime(WallClock::now()));
}

}  // namespace tovrik
