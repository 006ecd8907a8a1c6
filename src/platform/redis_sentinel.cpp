// The Sentinel watcher: one thread that asks the sentinels in turn for the master's address
// and listens on the one that answered for "+switch-master".
#include "platform/redis_sentinel.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/redis_wire.h"

namespace tovrik {

namespace {

using Clock = std::chrono::steady_clock;
using namespace redis_wire;

// An address as the sentinels give it, in two parts, joined the way the client reads it.
std::string hostPort(const std::string& ip, const std::string& port) {
  // An IPv6 address has colons of its own, so it is bracketed to let splitAddr tell host from
  // port: "::1" and "6379" become "[::1]:6379".
  if (ip.find(':') != std::string::npos) return "[" + ip + "]:" + port;
  return ip + ":" + port;
}

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    // The last word ends at the end of the text. Repeated spaces yield no empty words, because a
    // piece is kept only when end is past at.
    if (end == std::string::npos) end = text.size();
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

}  // namespace

RedisMasterLocator::RedisMasterLocator(RedisSentinelSet set, std::chrono::milliseconds connect,
                                       std::chrono::milliseconds command)
    : set_(std::move(set)), connect_(connect), command_(command) {
  // Non-blocking on both ends: a write to a full pipe fails instead of stalling the caller, and
  // the draining loop in listen() ends once the pipe is empty. Without a pipe the locator still
  // works, but listen() notices a stop or recheck only when its poll returns for another reason.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  // Started last, since run() uses the mutex, the flags and the pipe at once.
  thread_ = std::thread([this] { run(); });
}

RedisMasterLocator::~RedisMasterLocator() {
  {
    // Set under the mutex, so that pause() cannot test the flag and then miss the notification.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (wake_[1] >= 0) {
    char b = 1;
    ssize_t n = write(wake_[1], &b, 1);
    (void)n;  // a full pipe already wakes the watcher
  }
  // The pipe is closed only after the join, as the thread may still be polling or reading it.
  if (thread_.joinable()) thread_.join();
  if (wake_[0] >= 0) close(wake_[0]);
  if (wake_[1] >= 0) close(wake_[1]);
}

RedisMasterLocator::Master RedisMasterLocator::current(std::chrono::milliseconds firstRound) {
  std::unique_lock lock(mu_);
  // A failed first round ends the wait too, so the result can have an empty addr with the reason
  // in why.
  if (!firstRoundDone_ && firstRound.count() > 0)
    cv_.wait_for(lock, firstRound, [&] { return firstRoundDone_ || stopping_; });
  return master_;
}

void RedisMasterLocator::recheck() {
  {
    std::lock_guard lock(mu_);
    // However many connections fail together, one byte is written until run() clears the flag for
    // its next round.
    if (recheck_) return;  // already on its way
    recheck_ = true;
  }
  if (wake_[1] >= 0) {
    char b = 1;
    ssize_t n = write(wake_[1], &b, 1);
    (void)n;
  }
}

bool RedisMasterLocator::pause(Clock::time_point until) {
  std::unique_lock lock(mu_);
  // Only stopping ends this wait early. A recheck does not, which is what keeps the minimum gap
  // between rounds.
  cv_.wait_until(lock, until, [&] { return stopping_; });
  return !stopping_;
}

void RedisMasterLocator::name(const std::string& addr) {
  {
    std::lock_guard lock(mu_);
    // The version moves only with the address: naming A, A, B from the start gives versions 1, 1,
    // 2.
    if (master_.addr != addr) {
      master_.addr = addr;
      ++master_.version;
    }
    master_.why = Error();
    firstRoundDone_ = true;
  }
  cv_.notify_all();
}

// The last master named stays in force: the sentinels being out of reach says nothing about
// the master, and its own connections tell whether it is still there.
void RedisMasterLocator::noneAnswered(const Error& why) {
  {
    std::lock_guard lock(mu_);
    master_.why = why;
    // Set on failure as well, so callers waiting in current() are released with the reason instead
    // of sitting out their time.
    firstRoundDone_ = true;
  }
  cv_.notify_all();
}

void RedisMasterLocator::run() {
  size_t first = 0;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      // Cleared before asking, not after: a recheck that arrives during ask() stays set and makes
      // listen() return after its first poll, so another round follows.
      recheck_ = false;
    }
    const Clock::time_point askedAt = Clock::now();
    void* listenOn = nullptr;
    int answered = ask(first, listenOn);
    if (answered < 0) {
      // Counted from the start of the round, so a round that itself took longer than the retry
      // time is followed by the next without a wait.
      if (!pause(askedAt + kSentinelRetry)) return;
      continue;
    }
    // The next round begins with the sentinel that just answered, so unreachable ones ahead of it
    // in the list cost no time-outs.
    first = static_cast<size_t>(answered);
    ContextPtr c(static_cast<redisContext*>(listenOn));
    redisEnableKeepAlive(c.get());
    listen(c.get());
    c.reset();
    // If listen() fails 40 ms after the round began, this waits the remaining 210 ms; after a long
    // listen it returns at once.
    if (!pause(askedAt + kSentinelMinGap)) return;
  }
}

int RedisMasterLocator::ask(size_t first, void*& listenOn) {
  // Reported only for an empty list, where the loop, and with it the modulo by n, is never
  // reached.
  Error last = Error::make("redis: no sentinel configured");
  const size_t n = set_.addrs.size();
  for (size_t i = 0; i < n; ++i) {
    {
      std::lock_guard lock(mu_);
      // Checked before each sentinel, so a stop waits for at most the one being tried.
      if (stopping_) return -1;
    }
    // Wraps around: with three sentinels and first 2, the order is 2, 0, 1.
    const size_t at = (first + i) % n;
    const std::string& sentinel = set_.addrs[at];
    auto [c, err] = connectTo(sentinel, connect_, command_);
    RedisReply reply;
    if (!err) {
      SigpipeGuard guard;
      if (!set_.password.empty()) err = exchange(c.get(), {"AUTH", set_.password}).second;
      if (!err)
        std::tie(reply, err) =
            exchange(c.get(), {"SENTINEL", "get-master-addr-by-name", set_.master});
    }
    if (!err) {
      const auto& e = reply.elements;
      // A sentinel that does not know the name answers nil, which is no error reply, so the shape
      // of the answer has to be checked here.
      if (reply.kind == RedisReply::Kind::Array && e.size() == 2 &&
          e[0].kind == RedisReply::Kind::String && e[1].kind == RedisReply::Kind::String) {
        name(hostPort(e[0].text, e[1].text));
        // Ownership passes to run(). On every other path c closes the connection at the end of the
        // iteration.
        listenOn = c.release();
        return static_cast<int>(at);
      }
      err = Error::make("redis: the sentinel knows no master " + set_.master);
    }
    last = Error::make(err.text() + " (sentinel " + sentinel + ")");
  }
  noneAnswered(
      Error::make("redis: no sentinel names the master " + set_.master + ": " + last.text()));
  return -1;
}

void RedisMasterLocator::listen(void* context) {
  auto* c = static_cast<redisContext*>(context);
  // Fixed once, so messages and wake-ups do not put off the next regular round.
  const Clock::time_point due = Clock::now() + kSentinelRecheck;
  {
    SigpipeGuard guard;
    appendCommand(c, {"SUBSCRIBE", "+switch-master"});
    // One call may write only part of the buffer; done is set once all of it is out.
    for (int done = 0; !done;) {
      if (redisBufferWrite(c, &done) != REDIS_OK) return;
    }
  }
  for (;;) {
    for (;;) {
      void* raw = nullptr;
      if (redisGetReplyFromReader(c, &raw) != REDIS_OK) return;
      // Every reply already buffered is handled before polling, because poll sees only the socket
      // and would sleep on a message hiredis has already read.
      if (!raw) break;
      ReplyPtr reply(static_cast<redisReply*>(raw));
      if (reply->type == REDIS_REPLY_ERROR) return;
      // "<name> <old ip> <old port> <new ip> <new port>"
      if (auto m = asMessage(reply.get())) {
        std::vector<std::string> w = words(m->payload);
        // A payload "m old 6379 new 6380" names "new:6380" if m is our master. Switches of other
        // masters arrive on the same channel and are skipped.
        if (w.size() == 5 && w[0] == set_.master) name(hostPort(w[3], w[4]));
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
    if (left <= 0) return;
    pollfd fds[2] = {{c->fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Without a pipe only the socket is polled, and fds[1].revents keeps its initial 0.
    int n = poll(fds, wake_[0] >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 100000)));
    // An interrupted poll goes on to the flag check and then round the loop, with the remaining
    // time computed anew.
    if (n < 0 && errno != EINTR) return;
    if (n > 0 && fds[1].revents) {
      char buf[64];
      while (read(wake_[0], buf, sizeof buf) > 0) {
      }
    }
    {
      std::lock_guard lock(mu_);
      // Tested after every poll, not only after a wake-up byte, so the flags count even when there
      // is no pipe.
      if (stopping_ || recheck_) return;
    }
    if (n > 0 && fds[0].revents) {
      if (redisBufferRead(c) != REDIS_OK) return;
    }
  }
}

}  // namespace tovrik
