// The configuration dialect, and what the controller reads out of a loaded file: the global
// settings with the values that cannot be right, a boiler's section (reply headers,
// inverters) and the weather settings.
#include <cstdlib>

#include "app/config.h"
#include "fuzz_support.h"
#include "plant/gl.h"
#include "platform/ini.h"
#include "services/httpd.h"
#include "services/tqyb.h"

using namespace tovrik;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  IniFile ini;
  if (ini.loadText(std::string(fuzz::asText(data, size)), "fuzz.ini")) return 0;
  for (const auto& section : ini.sections()) {
    for (const auto& key : ini.keys(section)) (void)ini.get(section, key);
  }
  // The data directory, made at load, stays in the scratch directory whatever the input says.
  if (ini.loadText("[common]\ndirData = data/\n", "pinned.ini")) std::abort();
  for (const ConfigProblem& p : configFromIni(ini, fuzz::scratchDir()).problems) (void)p.text();
  (void)TqybSettingsFrom(ini, "data/");
  HttpServer server;
  server.buildAllowlist(ini);
  GuoLu gl(1);  // loads its own formulas
  gl.config().SetCode("l1");
  gl.InitLoadMetaConfig(ini);
  return 0;
}
