// Correction formulas: a value (the first four bytes) run through the formula text that
// follows, the operations of the text that do nothing, and the text read as one number.
#include <cstring>

#include "fuzz_support.h"
#include "plant/reply_decoder.h"

using namespace tovrik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int32_t x = 0;
  if (size >= sizeof x) {
    std::memcpy(&x, data, sizeof x);
    data += sizeof x;
    size -= sizeof x;
  }
  std::string_view text = fuzz::asText(data, size);
  (void)calc(x, text);
  (void)FormularDoubts(text);
  (void)parseInt(text);
  return 0;
}
