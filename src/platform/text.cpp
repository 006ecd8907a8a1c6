// Hex encoding for bytes shown in logs and stored as text.
#include "platform/text.h"

namespace tovrik {

std::string hexText(const unsigned char* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 0x0f];
  }
  return out;
}

}  // namespace tovrik
