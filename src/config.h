// The configuration file: its name derived from the program's own name, merged over
// "formular.ini", and the global settings read from it into `appCfg`.
#pragma once

#include <optional>
#include <string>

#include "platform/ini.h"

namespace tovrik {

struct Config {
  int txErrMaxTimes = 5;
  std::string ip1245;
  std::string file_pl;   // dir4Dat joined with "pl.csv"
  std::string file_tq;   // dir4Dat joined with "tq.csv"
  std::string dir4Dat;   // as configured
  std::string dir4Log;   // as configured
};

extern Config appCfg;
extern IniFile ini_file;

// "tovrik-v0.9.exe" -> {"tovrik-v0.9.exe", "tovrik-v0", "tovrik", "tovrik.ini"}: the four
// stages of the name derivation, the last one being the file name.
struct ConfigNameStages {
  std::string base, noExt, noSuffix, fileName;
};
ConfigNameStages configFileName(const std::string& invokedAs);

// Loads the configuration file derived from `invokedAs` (argv[0]) into `ini_file`; prints
// the name stages on the console. A missing or unreadable file ends the process with
// status 1 after its console message.
void loadIniFile(const std::string& invokedAs);

// Creates the Config from `ini_file` (after loadIniFile) and applies the Redis overrides.
Config InitLoadIniConfig(const std::string& invokedAs);

}  // namespace tovrik
