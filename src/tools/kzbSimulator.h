// The control-board simulator: one board on a COM port that answers the master's requests
// for bench work, keeping a small register memory so that frequency, limit and start/stop
// requests show in later replies. Every request and reply is printed on the console.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "bus/frame.h"
#include "platform/serial_port.h"

namespace tovrik {

// Between attempts to open a port that cannot be opened.
inline constexpr std::chrono::milliseconds kKzbOpenRetry{2000};

class KzbSimulator {
 public:
  KzbSimulator(std::string comName, uint8_t addr);

  bool Open();
  void Close();
  // One read (waits for a full buffer or the 100 ms read time-out); an error closes the port.
  std::pair<size_t, Error> Read(std::span<uint8_t> buf);
  // One write; an error closes the port and counts 0.
  std::pair<size_t, Error> Send(std::span<const uint8_t> bytes);
  // Points the debug log at the console with a microsecond clock header, then serves for
  // ever (until Stop).
  void Start();
  // The serving loop alone, until Stop is called.
  void Serve();
  void Stop() { stop_ = true; }

  // The frame length a function code announces: 6, 4 for the probe, else the 2 bytes of
  // address and code.
  static size_t ExpectedLength(uint8_t fc);
  // Acts on one complete frame and builds the reply; none when the code gets no answer.
  std::optional<Bytes> Reply(std::span<const uint8_t> frame);

  // Register memory: "sxxpl:%02x" limit registers, "sdpl:%02x" frequency registers.
  int Register(const std::string& key) const;
  uint8_t yxzt() const { return yxzt_; }
  uint8_t addr() const { return addr_; }
  const SerialConfig& cfg() const { return cfg_; }

 private:
  void serveOnce();

  std::string com_;  // the port name lives in cfg_
  uint8_t addr_;
  SerialConfig cfg_;
  SerialPort sp_;
  std::map<std::string, int> sxxpl_;
  uint8_t yxzt_ = 0;
  uint8_t bjzt_ = 0;
  std::atomic<bool> stop_{false};
};

struct KzbArgs {
  std::string com;  // "COM2"
  uint8_t addr = 0;
};
// Reads "COMn:addr" (any letter case); the address is reduced to 8 bits.
std::optional<KzbArgs> parseKzbArgs(const std::string& args);

}  // namespace tovrik
