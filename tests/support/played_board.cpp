// A control board played by a test on a pty.
#include "support/played_board.h"

#include "bus/frame.h"
#include "support/checks.h"

namespace tovrik::test {

using namespace std::chrono_literals;

// Members are initialized in the order of their declaration, not of this list, so `thread_` has to
// be declared after everything run() touches.
PlayedBoard::PlayedBoard(PtyPair& pty, Answer answer, Framing framing)
    : pty_(pty), framing_(framing), answer_(std::move(answer)), thread_([this] { run(); }) {}

PlayedBoard::~PlayedBoard() {
  stop_ = true;
  // run() looks at `stop_` once per turn, so the join waits for the current read or answer to
  // finish. The pty is only referenced and must outlive the board.
  thread_.join();
}

void PlayedBoard::setAnswer(Answer answer) {
  std::lock_guard g(mu_);
  answer_ = std::move(answer);
}

std::vector<Bytes> PlayedBoard::requests() const {
  std::lock_guard g(mu_);
  std::vector<Bytes> out;
  for (const Request& r : requests_) out.push_back(r.bytes);
  return out;
}

std::vector<PlayedBoard::Request> PlayedBoard::timedRequests() const {
  std::lock_guard g(mu_);
  return requests_;
}

void PlayedBoard::clear() {
  std::lock_guard g(mu_);
  requests_.clear();
}

bool PlayedBoard::waitRequests(size_t n, std::chrono::milliseconds deadline) {
  return waitFor([&] { return requests().size() >= n; }, deadline);
}

PlayedBoard::Answer PlayedBoard::countingReply(std::atomic<int>& seq) {
  // The counter is held by reference: it must outlive the answer function, and several boards can
  // share it.
  return [&seq](const Bytes& req) -> std::optional<Bytes> {
    // Reads the second byte unchecked, so requests need at least two bytes.
    if (req[1] < 0x40 || req[1] > 0x47) return okReply(req);
    Bytes r(23, 0x11);
    int s = ++seq;
    r[0] = req[0];
    // Low byte first: count 258 goes out as 0x02, 0x01.
    r[1] = static_cast<uint8_t>(s);
    r[2] = static_cast<uint8_t>(s >> 8);
    return r;
  };
}

std::optional<Bytes> PlayedBoard::okReply(const Bytes& req) {
  if (req.empty()) return std::nullopt;
  return Bytes{req[0], 'O', 'K'};
}

void PlayedBoard::run() {
  Bytes frame;
  Clock::time_point at;
  while (!stop_) {
    if (framing_.isBurst) {
      frame = pty_.read(1, 50ms);
      if (frame.empty()) continue;
      at = Clock::now();
      Bytes rest = pty_.readFor(20ms);
      frame.insert(frame.end(), rest.begin(), rest.end());
    } else {
      // Evaluated anew as the frame grows: without a fixed length it asks for two bytes, then the
      // second one decides the total. After 01 40 it wants six, so four more are read.
      auto want = [&] {
        if (framing_.len) return framing_.len;
        return frame.size() < 2 ? size_t{2} : (frame[1] == 0x80 ? size_t{4} : size_t{6});
      };
      Bytes got = pty_.read(want() - frame.size(), 20ms);
      // The time kept is that of the first bytes, not of the completed frame.
      if (frame.empty() && !got.empty()) at = Clock::now();
      frame.insert(frame.end(), got.begin(), got.end());
      // A partial frame is kept for the next turn, which also gives `stop_` a chance to be seen.
      if (frame.size() < want()) continue;
    }
    Answer answer;
    {
      std::lock_guard g(mu_);
      // Recorded before the reply is written, so a test that has the reply also finds its request
      // here.
      requests_.push_back({at, frame});
      if (!silent) answer = answer_;
    }
    // Called without the lock, so an answer function may itself use setAnswer() or requests().
    if (answer) {
      if (std::optional<Bytes> reply = answer(frame); reply && !reply->empty()) pty_.write(*reply);
    }
    frame.clear();
  }
}

Bytes frame(std::initializer_list<uint8_t> head) {
  Bytes f(head);
  f.resize(6);
  SetCrc16(f);
  return f;
}

std::optional<std::string> spacingShortfall(
    const std::vector<std::chrono::steady_clock::time_point>& arrivals,
    std::chrono::milliseconds spacing, std::chrono::milliseconds wakeUpAllowance) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  for (size_t i = 0; i < arrivals.size(); ++i) {
    // Every pair is compared, not just neighbours, because the allowance is granted once per span
    // and small shortfalls add up. With 100 ms spacing and 20 ms allowance, arrivals at 0, 85 and
    // 170 pass as neighbours (85 against 80), but the whole span of 170 is below 180.
    for (size_t j = i + 1; j < arrivals.size(); ++j) {
      const auto span = arrivals[j] - arrivals[i];
      const auto floor = spacing * static_cast<int>(j - i) - wakeUpAllowance;
      if (span < floor) {
        return "arrivals " + std::to_string(i) + " to " + std::to_string(j) + " span " +
               std::to_string(duration_cast<milliseconds>(span).count()) + " ms, less than " +
               std::to_string(floor.count()) + " ms";
      }
    }
  }
  return std::nullopt;
}

}  // namespace tovrik::test
