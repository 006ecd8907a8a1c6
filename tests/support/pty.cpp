// Pty pairs, serial directories and socat-joined pairs for link tests.
#include "support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace tovrik::test {

using Clock = std::chrono::steady_clock;

namespace {

int msLeft(Clock::time_point deadline) {
  // Rounds up, so 0.3 ms left becomes 1 and not 0: a caller neither gives up early nor spins. Past
  // the deadline the result is 0, since a negative time-out would make poll wait forever.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

PtyPair::PtyPair() {
  char name[256] = {0};
  termios tio{};
  // Raw mode turns off echo and newline translation. With echo on, bytes the test writes would
  // come back to it as if the code under test had sent them.
  cfmakeraw(&tio);
  if (openpty(&master_, &slave_, name, &tio, nullptr) != 0)
    throw std::runtime_error("openpty failed");
  slavePath_ = name;
  // A child process that inherited either end would keep it open, and closing it here would then
  // cause no hang-up.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  // Only the master is non-blocking: write() and read() below try first and poll when the line
  // isn't ready.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtyPair::~PtyPair() {
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
}

std::string PtyPair::linkAs(const std::string& dir, const std::string& name) const {
  std::string link = dir + "/" + name;
  // create_symlink fails on an existing name, so an old link goes first; removing a missing one is
  // no error.
  std::filesystem::remove(link);
  std::filesystem::create_symlink(slavePath_, link);
  return link;
}

void PtyPair::write(const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // The line may take only part of the bytes, so `done` tracks the progress. When it is full,
    // the loop waits for room and returns only after everything has been accepted.
    ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{master_, POLLOUT, 0};
      poll(&p, 1, 100);
    } else {
      throw std::runtime_error("write to pty master failed");
    }
  }
}

Bytes PtyPair::read(size_t n, std::chrono::milliseconds deadline) {
  Bytes out;
  const auto until = Clock::now() + deadline;
  uint8_t buf[256];
  while (out.size() < n) {
    // Asks for no more than is still missing, so bytes beyond `n` stay on the line for the next
    // read.
    ssize_t got = ::read(master_, buf, std::min(sizeof buf, n - out.size()));
    if (got > 0) {
      out.insert(out.end(), buf, buf + got);
      continue;
    }
    // The deadline is looked at only when nothing is ready, so even a zero deadline returns bytes
    // that have already come.
    int wait = msLeft(until);
    if (wait == 0) break;
    pollfd p{master_, POLLIN, 0};
    poll(&p, 1, wait);
  }
  return out;
}

Bytes PtyPair::readFor(std::chrono::milliseconds span) {
  // A count that can't be reached makes read() run for the whole span.
  return read(SIZE_MAX, span);
}

size_t PtyPair::slavePending() const {
  int n = 0;
  if (ioctl(slave_, FIONREAD, &n) != 0) return 0;
  return static_cast<size_t>(n);
}

bool PtyPair::waitSlavePending(size_t n, std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  while (slavePending() < n) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void PtyPair::hangUp() {
  if (master_ >= 0) close(master_);
  // Marks the end as closed, so the destructor doesn't close the descriptor number again after
  // something else may have taken it.
  master_ = -1;
}

// The thread keeps a copy of the descriptor, so the pair must stay open until stop() has returned.
// `babbling_` is declared before `thread_` and is therefore set before the thread reads it.
Babbler::Babbler(PtyPair& pty)
    : thread_([this, fd = pty.masterFd()] {
        const Bytes noise(512, 0x55);
        while (babbling_) {
          pollfd p{fd, POLLOUT, 0};
          // The 10 ms limit lets the thread notice stop() even when nobody reads the line. A
          // partial or failed write is fine for noise.
          if (poll(&p, 1, 10) == 1) (void)!::write(fd, noise.data(), noise.size());
        }
      }) {}

Babbler::~Babbler() { stop(); }

void Babbler::stop() {
  babbling_ = false;
  // The check lets the destructor call stop() again after a test already has.
  if (thread_.joinable()) thread_.join();
}

SerialDir::SerialDir() {
  if (const char* v = std::getenv("TOVRIK_SERIAL_DIR")) {
    hadPrevious_ = true;
    // Copied at once, because the setenv below may invalidate the text getenv points to.
    previous_ = v;
  }
  setenv("TOVRIK_SERIAL_DIR", dir_.path().c_str(), 1);
}

SerialDir::~SerialDir() {
  // A variable that was unset is removed again, not left behind as an empty one.
  if (hadPrevious_)
    setenv("TOVRIK_SERIAL_DIR", previous_.c_str(), 1);
  else
    unsetenv("TOVRIK_SERIAL_DIR");
}

PtyPair& SerialDir::add(const std::string& name) {
  auto pty = std::make_unique<PtyPair>();
  pty->linkAs(dir_.path(), name);
  auto& slot = ptys_[name];
  // Adding a name again destroys its earlier pair here, so references to that one end and whoever
  // holds its port sees a hang-up.
  slot = std::move(pty);
  return *slot;
}

void SerialDir::remove(const std::string& name) {
  // The link goes before the pair, so no one can follow it to a terminal that is already closed.
  std::filesystem::remove(std::filesystem::path(dir_.path()) / name);
  ptys_.erase(name);
}

std::string SerialDir::addFile(const std::string& name) {
  return dir_.write(name, "not a tty");
}

std::string socatPath() {
  return findProgram("socat");
}

SocatPair::SocatPair(const std::string& dir, const std::string& a, const std::string& b) {
  const std::string socat = socatPath();
  if (socat.empty()) throw std::runtime_error("socat not found");
  ProcessOptions options;
  options.timeout = std::chrono::hours(1);
  proc_ = std::make_unique<BackgroundProcess>(
      socat,
      std::vector<std::string>{"-d", "-d", "pty,raw,echo=0,link=" + dir + "/" + a,
                               "pty,raw,echo=0,link=" + dir + "/" + b},
      options);
  // Both links exist once socat reports its transfer loop.
  if (!proc_->waitForErr("starting data transfer loop", std::chrono::seconds(20)))
    throw std::runtime_error("socat did not start: " + proc_->err());
}

SocatPair::~SocatPair() {
  proc_->stop();
}

}  // namespace tovrik::test
