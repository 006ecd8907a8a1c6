// A directory on a disk that a test can fill up and give space again, to see what the code
// leaves in its files meanwhile. Where the test may mount file systems it is a small tmpfs of
// its own, which behaves as a full disk does: a write takes what fits in the file's last
// block and the next one fails with "no space left on device". Elsewhere the directory is an
// ordinary one and the full disk is played in this process through the record-write hook of
// the file layer, with the same two steps for every record, and the free-space hook of the
// write outages.
#pragma once

#include <cstddef>
#include <string>

#include "support/tempdir.h"

namespace tovrik::test {

class FullDisk {
 public:
  // `bytes`: the size of the tmpfs, when one can be mounted.
  explicit FullDisk(size_t bytes = 4 << 20);
  ~FullDisk();  // space back, unmounted
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  // Is it a mounted tmpfs (which a child process sees full too)?
  bool real() const { return mounted_; }
  const std::string& path() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  // Writes `content` to `name`, creating parent directories (there must be space).
  std::string write(const std::string& name, const std::string& content) const {
    return dir_.write(name, content);
  }

  // No space left from now on (again, after spare).
  void fill();
  // A little space, `bytes`, while the disk stays all but full: records find room for a
  // while, and a write outage is not over.
  void spare(size_t bytes = 64 << 10);
  // Space again.
  void release();

 private:
  TempDir dir_;
  bool mounted_ = false;
  bool full_ = false;  // filled, or spared since
};

}  // namespace tovrik::test
