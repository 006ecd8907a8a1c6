// errno texts through strerror_r, lower-cased so every reason reads alike whatever the C
// library capitalises.
#include "platform/os_error.h"

#include <cctype>
#include <cstring>

namespace tovrik {
namespace {

// strerror_r comes in two flavours; these overloads take whichever the C library has.
[[maybe_unused]] const char* pickMessage(int rc, const char* buf) {
  return rc == 0 ? buf : "unknown error";
}
[[maybe_unused]] const char* pickMessage(const char* msg, const char*) {
  return msg;
}

}  // namespace

std::string errnoText(int errnum) {
  char buf[256] = {};
  std::string text = pickMessage(strerror_r(errnum, buf, sizeof buf), buf);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string pathErrorText(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += errnoText(errnum);
  return text;
}

}  // namespace tovrik
