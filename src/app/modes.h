// Run-mode selectors and program identity, and the flag table that sets them.
#pragma once

#include <functional>
#include <string>

#include "platform/flags.h"

namespace tovrik {

struct HttpServer;

inline constexpr const char* kShortName = "tovrik";
inline constexpr const char* kVersion = "0.9.1.19110712";

// "---" + `event` + short name + "-v" + version + "----------" + the local time now + "--":
// the line that marks a start ("start:") or a stop ("stop:") of the program.
std::string ProgramBanner(const std::string& event);

// What the command line asks for, with the flags' defaults.
struct RunArgs {
  bool version = false;
  std::string kzbSimulator;  // -start-kzb: "COMn:addr", the simulator mode
  std::string hdr;           // -start-hdr: the workbook, the reply-header generator mode
  std::string start485 = "COM1:1,2";
  std::string rdoFile = "rdo.xlsx";
  std::string redisAddr = "127.0.0.1:6379";
  int redisDb = 1;
  std::string redisPass;
  // Prints the usage text of the flags on standard error, for start-up steps that reject an
  // argument after parsing. Set by the entry, which owns the flag table.
  std::function<void()> printUsage;
};

// Registers the program's flags into `args` and (the `httpd` flag) `http`, in the order the
// usage text lists them.
void registerFlags(FlagSet& flags, RunArgs& args, HttpServer& http);

}  // namespace tovrik
