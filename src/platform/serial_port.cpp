// Serial ports: termios with poll against a total deadline on POSIX, the Win32 comm API on
// Windows. Pseudo-terminals stand in for adapters in tests and demos, so every line-control
// call that a pty rejects is tolerated rather than failing the open.
#include "platform/serial_port.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace tovrik {

using SteadyClock = std::chrono::steady_clock;

SerialPort::~SerialPort() {
  close();
}

// The members start from their in-class defaults, a closed port, so the close() inside the
// assignment has nothing to release here.
SerialPort::SerialPort(SerialPort&& other) noexcept {
  *this = std::move(other);
}

// The colon must sit at index 4 or later, which leaves room for "COM" and one digit, and something
// must follow it. "com2:1" has its colon at 4 and gives "COM2" and "1"; "COM:1" has it at 3 and is
// refused, and so is "COM2:". Only the first colon splits, so "COM2:1:3" keeps "1:3" as the rest.
std::optional<PortArgument> splitPortArgument(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon < 4 || colon + 1 == text.size()) return std::nullopt;
  std::string port(text.substr(0, colon));
  for (char& c : port)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (port.compare(0, 3, "COM") != 0) return std::nullopt;
  for (size_t i = 3; i < port.size(); ++i)
    if (port[i] < '0' || port[i] > '9') return std::nullopt;
  return PortArgument{std::move(port), std::string(text.substr(colon + 1))};
}

#ifndef _WIN32

namespace {

// Takes the error number as an argument instead of reading errno, because callers may have to
// close a descriptor first and that call can overwrite errno.
Error sysError(const std::string& op, const std::string& path, int err) {
  return Error::make(op + " " + path + ": " + std::strerror(err));
}

// termios takes its own B constants, not plain numbers, so each supported rate needs an entry
// here. `speed` is left unset when the result is false and must not be used then.
bool baudSpeed(int baud, speed_t& speed) {
  switch (baud) {
    case 1200:
      speed = B1200;
      return true;
    case 2400:
      speed = B2400;
      return true;
    case 4800:
      speed = B4800;
      return true;
    case 9600:
      speed = B9600;
      return true;
    case 19200:
      speed = B19200;
      return true;
    case 38400:
      speed = B38400;
      return true;
    case 57600:
      speed = B57600;
      return true;
    case 115200:
      speed = B115200;
      return true;
    default:
      return false;
  }
}

// Milliseconds left until `deadline`, rounded up so that poll never wakes early and spins.
int msUntil(SteadyClock::time_point deadline) {
  auto left = deadline - SteadyClock::now();
  // Zero means that the deadline has passed and nothing else: 0.3 ms left still gives 1. read()
  // relies on this when it takes zero as the end of its wait.
  if (left <= SteadyClock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace

std::string serialPortPath(const std::string& name) {
  const char* dir = std::getenv("TOVRIK_SERIAL_DIR");
  std::string base = (dir && *dir) ? dir : "/dev";
  // `base` is never empty here, since an empty variable has already fallen back to "/dev", so
  // back() is valid.
  if (base.back() != '/') base += '/';
  return base + name;
}

// The source is left with -1, so its destructor does not close the descriptor that this object now
// owns.
SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
  if (this != &other) {
    close();
    config_ = std::move(other.config_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool SerialPort::isOpen() const {
  return fd_ >= 0;
}

// Works on a local descriptor and stores it only after the last step that can fail, so each error
// path closes what it opened and leaves the object closed. A port that was open before is released
// first, even if the new settings are then refused.
Error SerialPort::open(const SerialConfig& config) {
  close();
  if (config.name.empty()) return Error::make("open: no serial port name");
  const std::string path = serialPortPath(config.name);
  speed_t speed;
  if (!baudSpeed(config.baud, speed))
    return Error::make("open " + path + ": unsupported baud rate " + std::to_string(config.baud));

  // Non-blocking: reads are paced by poll, and opening never waits for carrier.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  if (!::isatty(fd)) {
    ::close(fd);
    return Error::make("open " + path + ": not a serial port (not a terminal)");
  }
  // TIOCEXCL keeps other programs from opening the device; it does not bind root, so
  // flock is the guard that also holds between two of our own processes run as root.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // errno is saved before ::close, which may change it; the same holds for the two termios
    // failures below.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Error::make("open " + path + ": port in use by another program");
    return sysError("open", path, err);
  }
  (void)::ioctl(fd, TIOCEXCL);

  // The current attributes are read first and then adjusted, so whatever is not named below keeps
  // the driver's value.
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    int err = errno;
    ::close(fd);
    return sysError("open", path, err);
  }
  ::cfmakeraw(&tio);
  // CSIZE is the mask over all the character-size bits, so it is cleared before CS8 is set. CLOCAL
  // makes the line ignore carrier, and CREAD turns the receiver on.
  tio.c_cflag &= ~(PARENB | CSTOPB | CSIZE | CRTSCTS);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  // With VMIN at 1, a non-blocking read on an idle line fails with EAGAIN instead of returning 0.
  // read() depends on that difference, since it takes 0 as a hang-up.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  ::cfsetispeed(&tio, speed);
  ::cfsetospeed(&tio, speed);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    int err = errno;
    ::close(fd);
    return sysError("open", path, err);
  }
  // Modem lines: a pty has none and rejects these; a real adapter drives the transceiver.
  int dtr = TIOCM_DTR, rts = TIOCM_RTS;
  (void)::ioctl(fd, TIOCMBIS, &dtr);
  (void)::ioctl(fd, TIOCMBIC, &rts);

  config_ = config;
  fd_ = fd;
  return {};
}

std::pair<size_t, Error> SerialPort::read(uint8_t* buf, size_t size) {
  return read(buf, size, config_.readTimeout);
}

// The deadline is fixed once, so bytes trickling in do not extend the wait. Running out of time is
// not an error: if 8 bytes are wanted and 5 arrive in time, the result is 5 with an empty error,
// and the caller has to compare the count with `size`. Bytes that came before a failure are
// counted too.
std::pair<size_t, Error> SerialPort::read(uint8_t* buf, size_t size,
                                          std::chrono::milliseconds timeout) {
  if (fd_ < 0) return {0, Error::make("read: port not open")};
  const std::string path = serialPortPath(config_.name);
  const auto deadline = SteadyClock::now() + timeout;
  size_t got = 0;
  while (got < size) {
    // Reading comes before the deadline check, so bytes already waiting are collected even with a
    // zero time-out.
    ssize_t n = ::read(fd_, buf + got, size - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return {got, Error::make("read " + path + ": hang-up")};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {got, sysError("read", path, errno)};

    int wait = msUntil(deadline);
    if (wait == 0) break;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      return {got, sysError("read", path, errno)};
    }
    if (r == 0) continue;  // the deadline is checked again at the top
    // Input is tested before hang-up because both flags can be set together; the remaining bytes
    // are read first, and a later pass reports the hang-up.
    if (p.revents & POLLIN) continue;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL))
      return {got, Error::make("read " + path + ": hang-up")};
  }
  return {got, {}};
}

// The driver may accept only part of the data, so `done` marks where the next attempt starts. On
// failure it tells the caller how many bytes were already handed over.
std::pair<size_t, Error> SerialPort::write(const uint8_t* data, size_t size) {
  if (fd_ < 0) return {0, Error::make("write: port not open")};
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd_, data + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      return {done, sysError("write", serialPortPath(config_.name), errno)};
    pollfd p{fd_, POLLOUT, 0};
    // After an interrupted poll `revents` is still 0, so the hang-up test below does not fire and
    // the loop tries the write again.
    if (::poll(&p, 1, -1) < 0 && errno != EINTR)
      return {done, sysError("write", serialPortPath(config_.name), errno)};
    if (!(p.revents & POLLOUT) && (p.revents & (POLLHUP | POLLERR | POLLNVAL)))
      return {done, Error::make("write " + serialPortPath(config_.name) + ": hang-up")};
  }
  return {done, {}};
}

Error SerialPort::close() {
  if (fd_ < 0) return {};
  // A pty keeps the exclusive flag after its last slave closes; clear it so that the
  // device can be opened again while the other end lives on.
  (void)::ioctl(fd_, TIOCNXCL);
  int r = ::close(fd_);
  int err = errno;
  // The descriptor is forgotten even when ::close reports an error. Its number may already be
  // reused, so a second close could hit an unrelated file.
  fd_ = -1;
  if (r != 0) return sysError("close", serialPortPath(config_.name), err);
  return {};
}

#else  // _WIN32

namespace {

// The error code is fetched before anything else, since later system calls can replace it. Callers
// must therefore build the error before they call CloseHandle. If Windows has no text for the
// code, the number is shown instead.
Error winError(const std::string& op, const std::string& path) {
  DWORD code = ::GetLastError();
  char text[256] = {0};
  DWORD len = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                               code, 0, text, sizeof text, nullptr);
  while (len > 0 && (text[len - 1] == '\r' || text[len - 1] == '\n')) text[--len] = 0;
  return Error::make(op + " " + path + ": " +
                     (len ? std::string(text, len) : std::to_string(code)));
}

// The time-outs belong to the open handle, not to one call, and they stay in force until set
// again. Zero in both write fields means that writes have no time-out.
bool setReadTimeout(HANDLE h, std::chrono::milliseconds timeout) {
  COMMTIMEOUTS t{};
  t.ReadIntervalTimeout = 0;  // no time-out between bytes: only the total counts
  t.ReadTotalTimeoutMultiplier = 0;
  t.ReadTotalTimeoutConstant = static_cast<DWORD>(timeout.count());
  t.WriteTotalTimeoutMultiplier = 0;
  t.WriteTotalTimeoutConstant = 0;
  return ::SetCommTimeouts(h, &t) != 0;
}

}  // namespace

std::string serialPortPath(const std::string& name) {
  return "\\\\.\\" + name;
}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
  if (this != &other) {
    close();
    config_ = std::move(other.config_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

// A null handle is the only closed state: open() returns before storing INVALID_HANDLE_VALUE, so
// that value never gets here.
bool SerialPort::isOpen() const {
  return handle_ != nullptr;
}

Error SerialPort::open(const SerialConfig& config) {
  close();
  if (config.name.empty()) return Error::make("open: no serial port name");
  const std::string path = serialPortPath(config.name);
  // Share mode 0 is Windows' exclusive use.
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return winError("open", path);
  if (::GetFileType(h) != FILE_TYPE_CHAR) {
    ::CloseHandle(h);
    return Error::make("open " + path + ": not a serial port");
  }
  ::SetupComm(h, 64, 64);
  DCB dcb{};
  // GetCommState needs the structure's size filled in beforehand.
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(h, &dcb)) {
    Error e = winError("open", path);
    ::CloseHandle(h);
    return e;
  }
  // The rate is passed on as a plain number, with no table like the POSIX one, so refusing it is
  // left to SetCommState.
  dcb.BaudRate = static_cast<DWORD>(config.baud);
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fNull = FALSE;
  // If this were on, a line error such as a framing error would stop all further reads and writes
  // until ClearCommError is called.
  dcb.fAbortOnError = FALSE;
  if (!::SetCommState(h, &dcb) || !setReadTimeout(h, config.readTimeout)) {
    Error e = winError("open", path);
    ::CloseHandle(h);
    return e;
  }
  config_ = config;
  handle_ = h;
  return {};
}

std::pair<size_t, Error> SerialPort::read(uint8_t* buf, size_t size) {
  return read(buf, size, config_.readTimeout);
}

// One ReadFile does the whole wait, because the driver applies the total time-out itself. When
// time runs out the call still succeeds, with `n` below `size`.
std::pair<size_t, Error> SerialPort::read(uint8_t* buf, size_t size,
                                          std::chrono::milliseconds timeout) {
  if (!handle_) return {0, Error::make("read: port not open")};
  if (size == 0) return {0, {}};
  HANDLE h = static_cast<HANDLE>(handle_);
  // A different time-out is set on the handle for this call only and put back below, so that later
  // reads find the configured one.
  if (timeout != config_.readTimeout) setReadTimeout(h, timeout);
  DWORD n = 0;
  BOOL ok = ::ReadFile(h, buf, static_cast<DWORD>(size), &n, nullptr);
  // The error is captured before the time-outs are restored, as that call could replace the last
  // error code.
  Error err = ok ? Error{} : winError("read", serialPortPath(config_.name));
  if (timeout != config_.readTimeout) setReadTimeout(h, config_.readTimeout);
  return {n, err};
}

std::pair<size_t, Error> SerialPort::write(const uint8_t* data, size_t size) {
  if (!handle_) return {0, Error::make("write: port not open")};
  HANDLE h = static_cast<HANDLE>(handle_);
  size_t done = 0;
  while (done < size) {
    DWORD n = 0;
    if (!::WriteFile(h, data + done, static_cast<DWORD>(size - done), &n, nullptr))
      return {done, winError("write", serialPortPath(config_.name))};
    done += n;
  }
  return {done, {}};
}

Error SerialPort::close() {
  if (!handle_) return {};
  BOOL ok = ::CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
  if (!ok) return winError("close", serialPortPath(config_.name));
  return {};
}

#endif

}  // namespace tovrik
