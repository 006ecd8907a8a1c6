// The bus as the protocol core sees it: one exchange at a time, and nothing of ports or line
// settings. The serial link (tx485.h) is the plant's; tests put an in-memory board behind it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "platform/error.h"

namespace tovrik {

// The link's own failures, created once: the exchange did not take place, or broke off.
extern const Error ErrTxNoPort;      // "TxNoPort:无可用串口" — no port open, none could be
extern const Error ErrTxPortFailed;  // "TxPort:串口读写错误" — the port failed; it is closed
extern const Error ErrTxInterfered;  // "TxNoise:总线持续干扰" — stale input would not stop

// Any failure of the transmission itself: the link's, or a reply of the wrong length or from
// another address. (A reply that came whole but does not decode is none of these.)
bool isTxFailure(const Error& err);

class Link {
 public:
  virtual ~Link() = default;

  // One exchange: stale input drained, `req` written, then up to res.size() reply bytes read
  // within the reply window. Returns how many came, and the link's failure when the exchange
  // did not take place or broke off (the count then says what came before).
  virtual std::pair<size_t, Error> Exchange(std::span<const uint8_t> req,
                                            std::span<uint8_t> res) = 0;
  // The same, the count alone.
  size_t SendAndRecv(std::span<const uint8_t> req, std::span<uint8_t> res) {
    return Exchange(req, res).first;
  }

  // Operators' commands wait for the bus: the polling cycle leaves them its optional
  // exchanges, so that each command has to wait for one fixed read at most.
  virtual bool commandsWaiting() const { return false; }
  // The bus for one optional exchange of the polling cycle (a re-send of a pending change, a
  // limit read), right after its fixed read: null when an operator's command waits, which
  // then takes the turn instead. Its exchange is followed by the poller's next one, never by
  // a command, so a fixed read keeps at least every other turn. The turn is let go when the
  // object goes, used or not; a second exchange through it waits for a turn as usual.
  virtual std::unique_ptr<Link> spareTurn();

  // The port in use ("COM3"), empty while there is none; and the read time-out of one read,
  // both shown among the live values.
  virtual std::string comName() const = 0;
  virtual std::chrono::milliseconds readTimeout() const = 0;
};

}  // namespace tovrik
