// A serial port opened by its system name ("COM1" … "COM9") at fixed line settings: 8 data
// bits, no parity, 1 stop bit, raw transfer, no flow control, DTR on, RTS off, exclusive use.
// Reads wait for a full buffer or a total time-out counted from the call; there is no
// time-out between bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace tovrik {

// The two read time-outs in use: the bus master's and the simulated slave's.
inline constexpr std::chrono::milliseconds kMasterReadTimeout{40};
inline constexpr std::chrono::milliseconds kSimulatorReadTimeout{100};
inline constexpr int kDefaultBaud = 9600;

struct SerialConfig {
  std::string name;  // "COM3"; empty when no port is chosen
  int baud = kDefaultBaud;
  std::chrono::milliseconds readTimeout = kMasterReadTimeout;
};

// The device path behind a port name: $TOVRIK_SERIAL_DIR/COMn on POSIX (directory "/dev"
// when the variable is unset or empty), \\.\COMn on Windows.
std::string serialPortPath(const std::string& name);

// A start-up argument "COMn:…" that names a port and what the port is for (boards to poll,
// the board to play): the port in upper case ("com2:1" gives "COM2") and the text after the
// first ":", never empty. Nullopt unless the text opens with "COM" in any letter case, at
// least one digit and ":".
struct PortArgument {
  std::string port;
  std::string rest;
};
std::optional<PortArgument> splitPortArgument(std::string_view text);

class SerialPort {
 public:
  SerialPort() = default;
  ~SerialPort();
  SerialPort(SerialPort&& other) noexcept;
  SerialPort& operator=(SerialPort&& other) noexcept;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Opens the port named in `config`. A missing path, a file that is not a terminal or a
  // port already held by another program gives an error and leaves this port closed.
  Error open(const SerialConfig& config);
  bool isOpen() const;

  // Fills `buf` until it is full or the configured read time-out has passed since the call;
  // returns what arrived, possibly nothing. A hang-up or an I/O error is an error.
  std::pair<size_t, Error> read(uint8_t* buf, size_t size);
  std::pair<size_t, Error> read(uint8_t* buf, size_t size, std::chrono::milliseconds timeout);
  // Writes every byte (no time-out) or fails.
  std::pair<size_t, Error> write(const uint8_t* data, size_t size);
  // Releases the port; closing a closed port is a no-op.
  Error close();

  const SerialConfig& config() const { return config_; }

 private:
  SerialConfig config_;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

}  // namespace tovrik
