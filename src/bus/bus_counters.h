// The bus's own tally for the metrics: every exchange by port and result, and how long
// operators' commands wait for their turn. Counting is one relaxed atomic addition, so the
// link does it inside its exchange without any lock of its own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

#include "platform/prom_text.h"

namespace tovrik {

// What became of one exchange.
enum class ExchangeResult {
  kOk,         // the whole reply came, from the address asked
  kTimeout,    // nothing came within the reply window
  kShort,      // part of a reply
  kForeign,    // a whole reply from another address
  kNoise,      // dropped: stale input would not stop
  kNoPort,     // no port to exchange on
  kPortError,  // the port failed while writing or reading, and was closed
};
inline constexpr size_t kExchangeResults = 7;
// "ok", "timeout", "short", "foreign", "noise", "no_port", "port_error".
const char* exchangeResultName(ExchangeResult result);

// Ports are counted as COM1 … COM9, "none" while no port is set, "other" for any other name.
inline constexpr size_t kCountedPorts = 11;
size_t countedPortSlot(std::string_view comName);
const char* countedPortName(size_t slot);

// Upper bounds of the command-wait buckets, seconds: from a free bus (a few ms) to a queue of
// commands behind a slow bus.
inline constexpr std::array<double, 10> kCommandWaitBounds = {0.005, 0.01, 0.025, 0.05, 0.1,
                                                              0.25,  0.5,  1,     2.5,  5};

class BusCounters {
 public:
  BusCounters();
  void count(size_t portSlot, ExchangeResult result) {
    exchanges_[portSlot][static_cast<size_t>(result)].fetch_add(1, std::memory_order_relaxed);
  }
  uint64_t exchanges(size_t portSlot, ExchangeResult result) const {
    return exchanges_[portSlot][static_cast<size_t>(result)].load(std::memory_order_relaxed);
  }
  PromHistogram& commandWait() { return commandWait_; }
  const PromHistogram& commandWait() const { return commandWait_; }

 private:
  std::array<std::array<std::atomic<uint64_t>, kExchangeResults>, kCountedPorts> exchanges_{};
  PromHistogram commandWait_;
};

}  // namespace tovrik
