// The master's end of the RS-485 bus: one serial port, one lock held for a whole exchange,
// and the exchange discipline — drain stale input, keep requests 250 ms apart, read the
// reply until it is complete or its window closes, and contain every port failure as a
// short byte count. `wk485` is the one link of the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frame.h"
#include "logs.h"
#include "platform/serial_port.h"
#include "reply_decoder.h"

namespace tovrik {

// From one request's write to the next, whatever port or task sends it.
inline constexpr std::chrono::milliseconds kTxRequestSpacing{250};
// A reply is read until complete or until this long after the request's write; the window
// is tested after each read, so silence costs up to one read time-out more.
inline constexpr std::chrono::milliseconds kTxReplyWindow{200};
inline constexpr size_t kRecvClearBufferSize = 80;
inline constexpr int kCheckComFirst = 1, kCheckComLast = 9;  // COM1 … COM9

class Tx485Server {
 public:
  using Clock = std::chrono::steady_clock;
  // Sees each request just before it is handed to the port, with the lock held.
  using RequestTap = std::function<void(Clock::time_point, std::span<const uint8_t>)>;

  // `comName` is the initial port ("COM3"), possibly empty; exchanges are logged to `txLog`.
  explicit Tx485Server(std::string comName = "", MyFileLog& txLog = logTx);
  Tx485Server(const Tx485Server&) = delete;
  Tx485Server& operator=(const Tx485Server&) = delete;

  // True when the port is open afterwards (at once when it already was).
  bool Open();
  void Close();
  // Probes COM1 … COM9 in turn with the bus addresses given, in order, and keeps the first
  // port on which a board answers, left open; empty text (and no port name) when none does.
  std::string checkCom(const std::vector<int>& addrs);
  // Discards whatever input is waiting.
  void RecvClear();
  // One exchange: writes `req`, then reads up to res.size() bytes into `res`. Returns how
  // many reply bytes came; every failure of the port shows only as a short count.
  size_t SendAndRecv(std::span<const uint8_t> req, std::span<uint8_t> res);

  // Request operations shared by the polling cycle and the operators' commands.
  // Set frequency (code `fc`, 0x30 …) or start/stop (code 0x37, value = run-status word):
  // the value travels clamped to 5000; the board answers "OK".
  Error TxFc30(uint8_t addr, uint8_t fc, int value);
  // Limit read: code fn | 0x50 for register `reg`; the 16-bit value, or 0 and an error.
  std::pair<int, Error> TxFc50(uint8_t addr, uint8_t fn, uint8_t reg);
  // Limit write: code fn | 0x60, register `reg`, new limit byte `value`.
  Error TxFc60(uint8_t addr, uint8_t fn, uint8_t reg, uint8_t value);

  // Polling cycle. Fixed read of code `fc` carrying `sdpl` (not clamped): stores the
  // attempt's time and raw reply, then decodes and corrects the reply with the boiler's
  // header. A decoding failure comes back as its own error, not as a link error.
  std::pair<DatMap, Error> tx_FixRead(uint8_t addr, uint8_t fc, int sdpl);
  // One pass over glList: each boiler's fixed-read step, then its command step.
  void workOnce();

  std::string comName() const;
  void setComName(std::string name);
  bool isOpen() const;
  Bytes lastReq() const;
  Clock::time_point tmLastWrite() const;
  Clock::time_point tmLastRead() const;
  void setRequestTap(RequestTap tap);

 private:
  Error openLocked();
  void closeLocked();
  void recvClearLocked();

  MyFileLog& txLog_;
  mutable std::mutex lkr_;
  SerialConfig cfg_;
  SerialPort sp_;
  Bytes lastReq_;
  Clock::time_point tmLastWrite_{};
  Clock::time_point tmLastRead_{};
  RequestTap tap_;
};

extern Tx485Server wk485;

// The master's start-up argument "COMn:addr,addr,…" as read: the initial port and the
// addresses in order (an empty entry reads 0, one above 255 reads 255).
struct Tx485Args {
  std::string com;
  std::string list;  // the text after ":"
  std::vector<int> addrs;
};
std::optional<Tx485Args> parse485Args(const std::string& args);

// The RS-485 master: Redis client, boilers, thermocouple table, then the polling loop for
// ever. A malformed start-485 ends the process with status 1.
[[noreturn]] void StartTx485Server();

}  // namespace tovrik
