// The output-energy file reloaded at start: the input is the boiler's energy file.
#include "fuzz_support.h"
#include "plant/gl.h"

using namespace tovrik;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  GuoLu gl(1, GlDeps{.dir4Dat = fuzz::scratchDir()});
  gl.config().SetCode("l1");
  fuzz::writeFile(gl.ZscnlFile(), fuzz::asText(data, size));
  gl.InitLoadZscnl([] { return WallClock::from_time_t(1573099200); });
  return 0;
}
