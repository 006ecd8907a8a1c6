// A temporary directory that removes itself, with small file helpers.
#pragma once

#include <cstdio>
#include <string>

namespace tovrik::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to `name` (relative to the directory), creating parent directories.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
// Everything written to `file` so far (flushed first), read from its start.
std::string readWritten(std::FILE* file);
bool fileExists(const std::string& path);

}  // namespace tovrik::test
