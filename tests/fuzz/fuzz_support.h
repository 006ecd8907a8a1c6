// What the fuzz targets share: the logs silenced (they are fed garbage thousands of times a
// second) and a scratch directory for targets that read their input from a file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/logs.h"

namespace tovrik::fuzz {

inline void quietLogs() {
  debugLog().setSink(nullptr);
  static std::FILE* sink = std::fopen("/dev/null", "w");
  logErr.setOutput(sink, "/dev/null");
}

// A directory of its own for this fuzzing process, made once.
inline const std::string& scratchDir() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovrik-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    return tmpl;
  }();
  return dir;
}

inline void writeFile(const std::string& path, std::string_view content) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
}

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The text up to the first line feed, and what follows it.
inline std::pair<std::string_view, std::string_view> firstLine(std::string_view text) {
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return {text, {}};
  return {text.substr(0, nl), text.substr(nl + 1)};
}

}  // namespace tovrik::fuzz
