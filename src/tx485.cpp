// The serial link to the control boards and its exchange discipline.
#include "tx485.h"

#include <thread>

namespace tovrik {

// Carries one request and reply at a time over a shared serial port. A single lock guards the
// port, its settings, the time stamps and the shutdown flag; public methods take it, and the
// helpers ending in Locked expect it to be held already. An exchange opens the port on demand,
// drains stale bytes, keeps its distance from the previous request, writes, then collects the
// reply. A failure closes the port, so the next exchange starts with a fresh open, until Shutdown
// bars opening for good.
Tx485Server wk485;

const Error ErrLinkShutdown = Error::make("主机已停止，不再通讯");

Tx485Server::Tx485Server(std::string comName, MyFileLog& txLog) : txLog_(txLog) {
  cfg_.name = std::move(comName);
  cfg_.baud = kDefaultBaud;
  cfg_.readTimeout = kMasterReadTimeout;
}

Error Tx485Server::openLocked() {
  // Tested before anything else, so that no caller can reopen the port after Shutdown.
  if (shutdown_) return ErrLinkShutdown;
  if (sp_.isOpen()) return {};
  Error err = sp_.open(cfg_);
  if (err) {
    txLog_.Println(cfg_.name, "Err:OpenCom", err);
    return err;
  }
  txLog_.Println("OpenCom", cfg_.name, "ok");
  return {};
}

void Tx485Server::closeLocked() {
  (void)sp_.close();
}

bool Tx485Server::Open() {
  std::lock_guard lk(lkr_);
  return !openLocked();
}

void Tx485Server::Close() {
  std::lock_guard lk(lkr_);
  closeLocked();
}

void Tx485Server::RecvClear() {
  std::lock_guard lk(lkr_);
  recvClearLocked();
}

void Tx485Server::recvClearLocked() {
  uint8_t buf[kRecvClearBufferSize];
  Bytes last;
  size_t total = 0;
  for (;;) {
    auto [n, err] = sp_.read(buf, sizeof buf);
    if (err) break;
    total += n;
    last.assign(buf, buf + n);
    // A full buffer may mean that more is waiting, so only a short read ends the drain. The
    // warning counts all the bytes but shows just the last chunk.
    if (n < sizeof buf) break;
  }
  if (total > 0) txLog_.Printf("Warn.Gr:%d[%s]\n", total, hexText(last));
}

size_t Tx485Server::SendAndRecv(std::span<const uint8_t> req, std::span<uint8_t> res) {
  std::unique_lock lk(lkr_);
  // Copied because the log lines are written after the lock is released, when another thread may
  // already have changed the name.
  const std::string name = cfg_.name;
  const std::string reqHex = hexText(req.data(), req.size());

  // Every failure ends here: the port is closed before the lock goes, so that no other
  // task can open a fresh port in between and lose it to this close.
  auto fail = [&](const std::string& failure) -> size_t {
    closeLocked();
    lk.unlock();
    txLog_.Println("Err:" + failure);
    return 0;
  };

  if (shutdown_) return fail(name + "--" + ErrLinkShutdown.text() + "\n");
  if (Error err = openLocked()) return fail(name + "--OpenErr:" + err.text() + "\n");
  recvClearLocked();
  // Sleeps with the lock held, so the spacing applies across all callers. Until a first write has
  // succeeded lastReq_ is empty and there is nothing to wait for.
  if (!lastReq_.empty()) std::this_thread::sleep_until(tmLastWrite_ + kTxRequestSpacing);

  // Taken before the write: both the spacing of the next request and the reply window count from
  // this moment.
  tmLastWrite_ = Clock::now();
  if (tap_) tap_(tmLastWrite_, req);
  if (auto [n, err] = sp_.write(req.data(), req.size()); err)
    return fail(name + "--Err[" + reqHex + "]:" + err.text() + "\n");
  lastReq_.assign(req.begin(), req.end());

  // An empty buffer means that no reply is expected. The 0 returned here is the same as after a
  // failure; only the log tells them apart.
  if (res.empty()) {
    lk.unlock();
    txLog_.Printf("%s:%s=\n", name, reqHex);
    return 0;
  }

  size_t received = 0;
  // A reply may come in pieces, so reading goes on until the buffer is full or the window has
  // passed. A short reply is returned with its count, but a read error discards what had arrived
  // and returns 0.
  for (;;) {
    auto [n, err] = sp_.read(res.data() + received, res.size() - received);
    if (err) return fail(name + ".ReadErr:" + err.text() + "\n");
    DLOG_PRINTF("<-%d:%s\n", n, hexText(res.data() + received, n));
    received += n;
    if (received == res.size()) break;
    if (Clock::now() - tmLastWrite_ >= kTxReplyWindow) break;
  }
  tmLastRead_ = Clock::now();
  lk.unlock();
  txLog_.Printf("%s:%s=%s\n", name, reqHex, hexText(res.data(), received));
  return received;
}

// On success the port stays open under the name found. When nothing answers, or on a stop, the
// port is closed and the name left empty.
std::string Tx485Server::checkCom(const std::vector<int>& addrs, std::stop_token stop) {
  {
    // A port left open would answer for whatever name is set below.
    std::lock_guard lk(lkr_);
    closeLocked();
  }
  for (int n = kCheckComFirst; n <= kCheckComLast && !stop.stop_requested(); ++n) {
    const std::string name = "COM" + std::to_string(n);
    {
      std::lock_guard lk(lkr_);
      cfg_.name = name;
      if (openLocked()) continue;
    }
    for (int addr : addrs) {
      if (stop.stop_requested()) break;
      txLog_.Println("Check...", name);
      const uint8_t a = static_cast<uint8_t>(addr);
      Bytes probe = probeFrame(a);
      uint8_t res[kOkReplySize];
      size_t got = SendAndRecv(probe, res);
      if (probeAccepted(std::span<const uint8_t>(res, got), a)) return name;
    }
    // Without this close, openLocked would find the old port still open and the next name would be
    // probed on it.
    std::lock_guard lk(lkr_);
    closeLocked();
  }
  std::lock_guard lk(lkr_);
  cfg_.name.clear();
  return "";
}

void Tx485Server::Shutdown() {
  std::string name;
  bool wasOpen;
  {
    // Waits for an exchange in progress to finish; any that comes later fails on the flag.
    std::lock_guard lk(lkr_);
    shutdown_ = true;
    name = cfg_.name;
    wasOpen = sp_.isOpen();
    closeLocked();
  }
  if (wasOpen) txLog_.Println("CloseCom", name);
}

std::string Tx485Server::comName() const {
  std::lock_guard lk(lkr_);
  return cfg_.name;
}

std::chrono::milliseconds Tx485Server::readTimeout() const {
  std::lock_guard lk(lkr_);
  return cfg_.readTimeout;
}

void Tx485Server::setComName(std::string name) {
  std::lock_guard lk(lkr_);
  // Setting the same name again keeps the open port; a different one closes it, and the next
  // exchange opens the new port.
  if (name != cfg_.name) closeLocked();
  cfg_.name = std::move(name);
}

bool Tx485Server::isOpen() const {
  std::lock_guard lk(lkr_);
  return sp_.isOpen();
}

Bytes Tx485Server::lastReq() const {
  std::lock_guard lk(lkr_);
  return lastReq_;
}

Tx485Server::Clock::time_point Tx485Server::tmLastWrite() const {
  std::lock_guard lk(lkr_);
  return tmLastWrite_;
}

Tx485Server::Clock::time_point Tx485Server::tmLastRead() const {
  std::lock_guard lk(lkr_);
  return tmLastRead_;
}

void Tx485Server::setRequestTap(RequestTap tap) {
  std::lock_guard lk(lkr_);
  tap_ = std::move(tap);
}

}  // namespace tovrik
