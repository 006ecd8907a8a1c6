// Messages other processes publish through Redis: the first line a live-values payload
// ("k=v;k=v") mirrored into a store and dumped as the data route shows it, the rest a
// control request. No boiler is configured, so a request never reaches a bus.
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "plant/rtd.h"
#include "services/plant_alarms.h"
#include "services/updata.h"

using namespace tovrik;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [payload, request] = fuzz::firstLine(fuzz::asText(data, size));
  Rtd store;
  MirrorRtdPayload(std::string(payload), store);
  // The dump is JSON whatever the payload held: the display parses it.
  if (!nlohmann::json::accept(store.StringJson())) std::abort();
  static const BoilerList none;
  static PlantAlarms alarms;
  if (Deal_gl_ctrl(CtrlTarget{none, alarms}, std::string(request))) std::abort();
  return 0;
}
