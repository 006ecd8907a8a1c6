// What the simulated board answers to a fixed read, written out independently of the
// simulator so that the tests check it against the board's rule rather than against itself.
#pragma once

#include <cstdint>

#include "support/pty.h"

namespace tovrik::test {

// The first byte `b0`, then (b0 + d, fc) for d = 2 … last.
inline Bytes fixedReadPattern(uint8_t b0, uint8_t fc, int last) {
  Bytes r{b0};
  for (int d = 2; d <= last; ++d) {
    r.push_back(static_cast<uint8_t>(b0 + d));
    r.push_back(fc);
  }
  return r;
}

}  // namespace tovrik::test
