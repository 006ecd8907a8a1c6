// The master's end of the RS-485 bus: one serial port, one exchange at a time with fair turns
// between polling and commands, and the exchange discipline — drain stale input (within a
// bound), keep requests 250 ms apart, read the reply until it is complete or its window
// closes, and contain every port failure as a short count and a link error. `wk485` is the
// one link of the process; the protocol core reaches it through the Link seam.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "bus/bus_counters.h"
#include "bus/bus_turns.h"
#include "bus/frame.h"
#include "bus/link.h"
#include "platform/logs.h"
#include "platform/serial_port.h"

namespace tovrik {

// From one request's write to the next, whatever port or task sends it.
inline constexpr std::chrono::milliseconds kTxRequestSpacing{250};
// A reply is read until complete or until this long after the request's write; the window
// is tested after each read, so silence costs up to one read time-out more.
inline constexpr std::chrono::milliseconds kTxReplyWindow{200};
inline constexpr size_t kRecvClearBufferSize = 80;
// A drain that has not emptied the input within these bounds is interference (a device
// babbling on the bus): the exchange is dropped rather than the bus held.
inline constexpr size_t kDrainMaxBytes = 4096;
inline constexpr std::chrono::milliseconds kDrainMaxTime{300};
// Dropped exchanges are told in the transmission log at most this often.
inline constexpr std::chrono::seconds kInterferenceLogGap{1};
inline constexpr int kCheckComFirst = 1, kCheckComLast = 9;  // COM1 … COM9

class Tx485Server final : public Link {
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
  // A stop request ends the search between two probes, with empty text.
  std::string checkCom(const std::vector<int>& addrs, std::stop_token stop = {});
  // The end of the link when the controller stops: waits for the exchange in progress,
  // closes the port and refuses every later exchange and open (ErrLinkShutdown, logged).
  void Shutdown();
  // Discards whatever input is waiting; false when it would not stop (interference).
  bool RecvClear();
  // One exchange for an operator's command: writes `req`, then reads up to res.size() bytes
  // into `res`. Returns how many reply bytes came, with ErrTxNoPort, ErrTxPortFailed or
  // ErrTxInterfered when the exchange did not take place or broke off.
  std::pair<size_t, Error> Exchange(std::span<const uint8_t> req, std::span<uint8_t> res) override;
  std::pair<size_t, Error> Exchange(std::span<const uint8_t> req, std::span<uint8_t> res,
                                    BusTurns::Who who);
  // The same link for the polling cycle: its exchanges take the polling turn, its spare
  // turns are the bus's.
  Link& polling() { return polling_; }
  bool commandsWaiting() const override { return turns_.commandsWaiting() > 0; }
  std::unique_ptr<Link> spareTurn() override;

  std::string comName() const override;
  std::chrono::milliseconds readTimeout() const override;
  void setComName(std::string name);
  bool isOpen() const;
  Bytes lastReq() const;
  Clock::time_point tmLastWrite() const;
  Clock::time_point tmLastRead() const;
  void setRequestTap(RequestTap tap);
  // Every exchange by port and result, and the commands' waits for the bus.
  const BusCounters& counters() const { return counters_; }

 private:
  class PollingView final : public Link {
   public:
    explicit PollingView(Tx485Server& link) : link_(link) {}
    std::pair<size_t, Error> Exchange(std::span<const uint8_t> req,
                                      std::span<uint8_t> res) override {
      return link_.Exchange(req, res, BusTurns::Who::kPoll);
    }
    bool commandsWaiting() const override { return link_.commandsWaiting(); }
    std::unique_ptr<Link> spareTurn() override { return link_.spareTurn(); }
    std::string comName() const override { return link_.comName(); }
    std::chrono::milliseconds readTimeout() const override { return link_.readTimeout(); }

   private:
    Tx485Server& link_;
  };
  class SpareTurn;

  // The exchange itself, in the turn `turn` holds; lets the turn go as soon as the port is
  // done with. `begun`: when the caller asked for the bus.
  std::pair<size_t, Error> exchangeInTurn(std::span<const uint8_t> req, std::span<uint8_t> res,
                                          BusTurns::Hold& turn, Clock::time_point begun);

  Error openLocked();
  void closeLocked();
  void setNameLocked(std::string name);
  // Copies the port's name and state where comName() and isOpen() read them, so that the
  // master and the store never wait for an exchange in progress to learn them.
  void showStateLocked();
  // Drains stale input; false past kDrainMaxBytes or kDrainMaxTime (the count is in
  // `total`, the last read's bytes in `last`).
  bool recvClearLocked(size_t& total, Bytes& last);

  MyFileLog& txLog_;
  BusTurns turns_;
  PollingView polling_{*this};
  mutable std::mutex lkr_;
  SerialConfig cfg_;
  SerialPort sp_;
  Bytes lastReq_;
  Clock::time_point tmLastWrite_{};
  Clock::time_point tmLastRead_{};
  RequestTap tap_;
  mutable std::mutex shownMu_;
  std::string shownName_;
  bool shownOpen_ = false;
  // Interference: when it was last told, and the exchanges dropped since.
  Clock::time_point noiseToldAt_{};
  uint64_t noiseDropped_ = 0;
  bool shutdown_ = false;
  BusCounters counters_;
};

// What an exchange or an open after Shutdown fails with.
extern const Error ErrLinkShutdown;

}  // namespace tovrik
