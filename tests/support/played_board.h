// A control board played by a test on its end of a pty: it cuts the requests out of the
// byte stream, keeps each with the time its first byte came, and answers through a
// function the test gives (no reply when the function returns none).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/pty.h"

namespace tovrik::test {

class PlayedBoard {
 public:
  using Clock = std::chrono::steady_clock;
  using Answer = std::function<std::optional<Bytes>(const Bytes&)>;

  // How requests are cut from the stream.
  struct Framing {
    // 4 bytes for the probe (code 0x80), 6 for every other request, as a board reads them.
    static Framing board() { return {}; }
    static Framing fixed(size_t len) { return {len, false}; }
    // Whatever arrives within 20 ms of a first byte: for requests of any length, which the
    // link writes at once and never closer than 250 ms apart.
    static Framing burst() { return {0, true}; }
    size_t len = 0;  // 0: the board's own framing
    bool isBurst = false;
  };
  struct Request {
    Clock::time_point at;
    Bytes bytes;
  };

  PlayedBoard(PtyPair& pty, Answer answer = okReply, Framing framing = Framing::board());
  ~PlayedBoard();
  PlayedBoard(const PlayedBoard&) = delete;
  PlayedBoard& operator=(const PlayedBoard&) = delete;

  void setAnswer(Answer answer);
  std::vector<Bytes> requests() const;
  std::vector<Request> timedRequests() const;
  void clear();
  // Waits until `n` requests have come; false at the deadline.
  bool waitRequests(size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(20));

  // While set, requests are kept but not answered.
  std::atomic<bool> silent{false};

  // The answer of a board to settings and start/stop: its address, "OK".
  static std::optional<Bytes> okReply(const Bytes& req);
  // A board that answers the probe and settings with okReply and every fixed read with 23
  // bytes carrying a counter that grows with each reply in bytes 1..2, so no two reads of a
  // value are the same.
  static Answer countingReply(std::atomic<int>& seq);

 private:
  void run();

  PtyPair& pty_;
  const Framing framing_;
  mutable std::mutex mu_;
  Answer answer_;
  std::vector<Request> requests_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// How late a reader on a loaded machine may wake for bytes already on the line.
inline constexpr std::chrono::milliseconds kReaderWakeUpAllowance{150};

// Were the writes behind these arrival times (in order) at least `spacing` apart? An arrival
// is stamped when the reader wakes, which can come late and shorten the gap after it, so a
// single gap says little. No window of arrivals loses more than its first one's delay,
// though: every window of n gaps must span n × `spacing` less `wakeUpAllowance`, which a
// writer early by more than allowance / n on average fails. The first window that does not,
// described; nullopt when none.
std::optional<std::string> spacingShortfall(
    const std::vector<std::chrono::steady_clock::time_point>& arrivals,
    std::chrono::milliseconds spacing,
    std::chrono::milliseconds wakeUpAllowance = kReaderWakeUpAllowance);

// A request frame as a board receives it: `head` padded to 6 bytes, CRC included.
Bytes frame(std::initializer_list<uint8_t> head);

}  // namespace tovrik::test
