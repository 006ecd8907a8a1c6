// The weather service's answer: the item picked out of it, its JSON text as cached for the
// weather route, and its archive line.
#include "fuzz_support.h"
#include "platform/json_text.h"
#include "services/tqyb.h"

using namespace tovrik;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(fuzz::asText(data, size));
  for (const char* member : {"lives", "forecasts"}) {
    if (auto item = WeatherAnswerItem(body, member)) {
      (void)jsonText(*item);
      (void)WeatherArchiveLine(*item);
    }
  }
  return 0;
}
