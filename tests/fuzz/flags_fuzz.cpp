// The program's flag table over arguments separated by NUL bytes, and its usage text.
#include <vector>

#include "app/modes.h"
#include "fuzz_support.h"
#include "services/httpd.h"

using namespace tovrik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view text = fuzz::asText(data, size);
  while (!text.empty()) {
    size_t nul = text.find('\0');
    args.emplace_back(text.substr(0, nul));
    text = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
  }
  FlagSet flags("tovrik");
  RunArgs run;
  HttpServer http;
  registerFlags(flags, run, http);
  (void)flags.parse(args);
  (void)flags.usage();
  return 0;
}
