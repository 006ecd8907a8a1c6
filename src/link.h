// The bus as the protocol core sees it: one exchange at a time, and nothing of ports or line
// settings. The serial link (tx485.h) is the plant's; tests put an in-memory board behind it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tovrik {

class Link {
 public:
  virtual ~Link() = default;

  // One exchange: stale input drained, `req` written, then up to res.size() reply bytes read
  // within the reply window. Returns how many came; a failure shows only as a short count.
  virtual size_t SendAndRecv(std::span<const uint8_t> req, std::span<uint8_t> res) = 0;

  // The port in use ("COM3"), empty while there is none; and the read time-out of one read,
  // both shown among the live values.
  virtual std::string comName() const = 0;
  virtual std::chrono::milliseconds readTimeout() const = 0;
};

}  // namespace tovrik
