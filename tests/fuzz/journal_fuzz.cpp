// The control journal replayed at start: the input is the journal file, replayed into a
// boiler with two inverters.
#include "app/config.h"
#include "fuzz_support.h"
#include "plant/gl.h"

using namespace tovrik;

namespace {

GuoLu& boiler() {
  static GuoLu* gl = [] {
    IniFile ini;
    if (ini.loadText("[kzb:1]\nbpqFc = xhb1:40-30-5001-5002,xhb2:41-31--\n")) std::abort();
    auto* g = new GuoLu(1);
    g->config().SetCode("l1");
    g->InitLoadMetaConfig(ini);
    return g;
  }();
  return *gl;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::scratchDir() + "/pl.csv";
  fuzz::writeFile(path, fuzz::asText(data, size));
  boiler().InitLoadSettingDat(path);
  return 0;
}
