// An in-memory bus with a board scripted by the test: each exchange hands the request to the
// board's answer function and returns its reply, cut to the reply buffer. No port and no
// timing, so an exchange costs microseconds; the requests are kept for the test to read.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bus/link.h"
#include "platform/serial_port.h"
#include "support/played_board.h"

namespace tovrik::test {

class MemoryLink final : public Link {
 public:
  using Answer = std::function<std::optional<Bytes>(const Bytes&)>;

  // A board that answers "OK" to everything (the answer of a board to settings and
  // start/stop), on port `com`.
  explicit MemoryLink(Answer answer = PlayedBoard::okReply, std::string com = "COM1");

  std::pair<size_t, Error> Exchange(std::span<const uint8_t> req, std::span<uint8_t> res) override;
  bool commandsWaiting() const override { return commandsQueued; }
  std::string comName() const override;
  std::chrono::milliseconds readTimeout() const override { return kMasterReadTimeout; }

  void setAnswer(Answer answer);
  std::vector<Bytes> requests() const;
  void clear();

  // While set, requests are kept but not answered.
  std::atomic<bool> silent{false};
  // While set, there is no port: nothing is sent, every exchange fails with ErrTxNoPort.
  std::atomic<bool> noPort{false};
  // What commandsWaiting() says.
  std::atomic<bool> commandsQueued{false};

 private:
  mutable std::mutex mu_;
  Answer answer_;
  std::string com_;
  std::vector<Bytes> requests_;
};

}  // namespace tovrik::test
