// Run-mode selectors with their flag defaults.
#include "modes.h"

namespace tovrik {

bool startMode_version = false;
std::string startMode_KzbSimulatorArgs;
std::string startMode_hdr;
std::string startMode_485ServerArgs = "COM1:1,2";
std::string rdoFile = "rdo.xlsx";
std::function<void()> printFlagUsage;

}  // namespace tovrik
