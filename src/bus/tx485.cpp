// The serial link to the control boards and its exchange discipline.
#include "bus/tx485.h"

#include <thread>

namespace tovrik {

const Error ErrLinkShutdown = Error::make("主机已停止，不再通讯");

Tx485Server::Tx485Server(std::string comName, MyFileLog& txLog) : txLog_(txLog) {
  cfg_.baud = kDefaultBaud;
  cfg_.readTimeout = kMasterReadTimeout;
  setNameLocked(std::move(comName));
}

void Tx485Server::showStateLocked() {
  std::lock_guard g(shownMu_);
  shownName_ = cfg_.name;
  shownOpen_ = sp_.isOpen();
}

void Tx485Server::setNameLocked(std::string name) {
  cfg_.name = std::move(name);
  showStateLocked();
}

Error Tx485Server::openLocked() {
  if (shutdown_) return ErrLinkShutdown;
  if (sp_.isOpen()) return {};
  Error err = sp_.open(cfg_);
  if (err) {
    txLog_.Println(cfg_.name, "Err:OpenCom", err);
    return err;
  }
  showStateLocked();
  txLog_.Println("OpenCom", cfg_.name, "ok");
  return {};
}

void Tx485Server::closeLocked() {
  (void)sp_.close();
  showStateLocked();
}

bool Tx485Server::Open() {
  std::lock_guard lk(lkr_);
  return !openLocked();
}

void Tx485Server::Close() {
  std::lock_guard lk(lkr_);
  closeLocked();
}

bool Tx485Server::RecvClear() {
  std::unique_lock lk(lkr_);
  size_t total = 0;
  Bytes last;
  const bool cleared = recvClearLocked(total, last);
  lk.unlock();
  if (total > 0) txLog_.Printf("Warn.Gr:%d[%s]\n", total, hexText(last));
  return cleared;
}

bool Tx485Server::recvClearLocked(size_t& total, Bytes& last) {
  uint8_t buf[kRecvClearBufferSize];
  const Clock::time_point start = Clock::now();
  for (;;) {
    auto [n, err] = sp_.read(buf, sizeof buf);
    if (err) return true;
    total += n;
    last.assign(buf, buf + n);
    if (n < sizeof buf) return true;
    // A quiet line leaves a few hundred bytes at most between two exchanges; input that
    // keeps coming past these bounds is a device babbling on the bus.
    if (total >= kDrainMaxBytes || Clock::now() - start >= kDrainMaxTime) return false;
  }
}

std::pair<size_t, Error> Tx485Server::Exchange(std::span<const uint8_t> req,
                                               std::span<uint8_t> res) {
  return Exchange(req, res, BusTurns::Who::kCommand);
}

std::pair<size_t, Error> Tx485Server::Exchange(std::span<const uint8_t> req, std::span<uint8_t> res,
                                               BusTurns::Who who) {
  const Clock::time_point begun = Clock::now();
  BusTurns::Hold turn(turns_, who);
  if (who == BusTurns::Who::kCommand)
    counters_.commandWait().observe(std::chrono::duration<double>(Clock::now() - begun).count());
  return exchangeInTurn(req, res, turn, begun);
}

// A spare turn taken: its first exchange uses it, later ones wait for the poller's turn.
class Tx485Server::SpareTurn final : public Link {
 public:
  explicit SpareTurn(Tx485Server& link) : link_(link) {}
  ~SpareTurn() override {
    if (!used_) link_.turns_.release(BusTurns::Who::kSpare, false);
  }
  std::pair<size_t, Error> Exchange(std::span<const uint8_t> req, std::span<uint8_t> res) override {
    if (used_) return link_.Exchange(req, res, BusTurns::Who::kPoll);
    used_ = true;
    BusTurns::Hold turn(link_.turns_, BusTurns::Who::kSpare, std::adopt_lock);
    return link_.exchangeInTurn(req, res, turn, Clock::now());
  }
  bool commandsWaiting() const override { return link_.commandsWaiting(); }
  std::string comName() const override { return link_.comName(); }
  std::chrono::milliseconds readTimeout() const override { return link_.readTimeout(); }

 private:
  Tx485Server& link_;
  bool used_ = false;
};

std::unique_ptr<Link> Tx485Server::spareTurn() {
  if (!turns_.tryAcquireSpare()) return nullptr;
  return std::make_unique<SpareTurn>(*this);
}

std::pair<size_t, Error> Tx485Server::exchangeInTurn(std::span<const uint8_t> req,
                                                     std::span<uint8_t> res, BusTurns::Hold& turn,
                                                     Clock::time_point begun) {
  std::unique_lock lk(lkr_);
  const std::string name = cfg_.name;
  const std::string reqHex = hexText(req.data(), req.size());
  const size_t portSlot = countedPortSlot(name);
  auto tally = [&](ExchangeResult result) { counters_.count(portSlot, result); };

  // The port and the turn are let go before the log line is written.
  auto letGo = [&] {
    lk.unlock();
    turn.release();
  };
  // Every failure ends here, told in one line: the port is closed before the lock goes, so
  // that no other task can open a fresh port in between and lose it to this close.
  auto fail = [&](const std::string& failure, const Error& err) -> std::pair<size_t, Error> {
    closeLocked();
    letGo();
    txLog_.Println("Err:" + failure);
    return {0, err};
  };

  if (shutdown_) return fail(name + "--" + ErrLinkShutdown.text(), ErrLinkShutdown);
  // The port search found no port: there is nothing to open until it finds one.
  if (name.empty() && !sp_.isOpen()) {
    tally(ExchangeResult::kNoPort);
    return {0, ErrTxNoPort};
  }
  if (Error err = openLocked()) {
    tally(ExchangeResult::kNoPort);
    return fail(name + "--OpenErr:" + err.text(), ErrTxNoPort);
  }

  size_t drained = 0;
  Bytes lastDrained;
  if (!recvClearLocked(drained, lastDrained)) {
    // The port stays open: the bus is still there, only not usable for this exchange.
    const Clock::time_point now = Clock::now();
    const bool tell =
        noiseToldAt_ == Clock::time_point{} || now - noiseToldAt_ >= kInterferenceLogGap;
    const uint64_t dropped = ++noiseDropped_;
    if (tell) {
      noiseToldAt_ = now;
      noiseDropped_ = 0;
    }
    tally(ExchangeResult::kNoise);
    letGo();
    if (tell)
      txLog_.Printf("Err:%s.Noise:%d[%s] dropped=%d\n", name, drained, hexText(lastDrained),
                    dropped);
    // A dropped exchange still costs its caller a request slot (without holding the bus), so
    // that callers retrying on a babbling bus do not spin.
    std::this_thread::sleep_until(begun + kTxRequestSpacing);
    return {0, ErrTxInterfered};
  }
  if (drained > 0) txLog_.Printf("Warn.Gr:%d[%s]\n", drained, hexText(lastDrained));
  if (!lastReq_.empty()) std::this_thread::sleep_until(tmLastWrite_ + kTxRequestSpacing);

  tmLastWrite_ = Clock::now();
  if (tap_) tap_(tmLastWrite_, req);
  if (auto [n, err] = sp_.write(req.data(), req.size()); err) {
    tally(ExchangeResult::kPortError);
    return fail(name + "--Err[" + reqHex + "]:" + err.text(), ErrTxPortFailed);
  }
  lastReq_.assign(req.begin(), req.end());

  if (res.empty()) {
    tally(ExchangeResult::kOk);
    letGo();
    txLog_.Printf("%s:%s=\n", name, reqHex);
    return {0, {}};
  }

  size_t received = 0;
  for (;;) {
    auto [n, err] = sp_.read(res.data() + received, res.size() - received);
    if (err) {
      tally(ExchangeResult::kPortError);
      return fail(name + ".ReadErr:" + err.text(), ErrTxPortFailed);
    }
    DLOG_PRINTF("<-%d:%s\n", n, hexText(res.data() + received, n));
    received += n;
    if (received == res.size()) break;
    if (Clock::now() - tmLastWrite_ >= kTxReplyWindow) break;
  }
  tmLastRead_ = Clock::now();
  // Every request and reply of the protocol begins with the board's address.
  tally(received == 0                      ? ExchangeResult::kTimeout
        : received < res.size()            ? ExchangeResult::kShort
        : !req.empty() && res[0] != req[0] ? ExchangeResult::kForeign
                                           : ExchangeResult::kOk);
  letGo();
  txLog_.Printf("%s:%s=%s\n", name, reqHex, hexText(res.data(), received));
  return {received, {}};
}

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
      setNameLocked(name);
      if (openLocked()) continue;
    }
    for (int addr : addrs) {
      if (stop.stop_requested()) break;
      txLog_.Println("Check...", name);
      const uint8_t a = static_cast<uint8_t>(addr);
      Bytes probe = probeFrame(a);
      uint8_t res[kOkReplySize];
      size_t got = Exchange(probe, res, BusTurns::Who::kPoll).first;
      if (probeAccepted(std::span<const uint8_t>(res, got), a)) return name;
    }
    std::lock_guard lk(lkr_);
    closeLocked();
  }
  std::lock_guard lk(lkr_);
  setNameLocked("");
  return "";
}

void Tx485Server::Shutdown() {
  std::string name;
  bool wasOpen;
  {
    std::lock_guard lk(lkr_);
    shutdown_ = true;
    name = cfg_.name;
    wasOpen = sp_.isOpen();
    closeLocked();
  }
  if (wasOpen) txLog_.Println("CloseCom", name);
}

std::string Tx485Server::comName() const {
  std::lock_guard g(shownMu_);
  return shownName_;
}

std::chrono::milliseconds Tx485Server::readTimeout() const {
  return cfg_.readTimeout;  // set once, at construction
}

void Tx485Server::setComName(std::string name) {
  std::lock_guard lk(lkr_);
  if (name != cfg_.name) closeLocked();
  setNameLocked(std::move(name));
}

bool Tx485Server::isOpen() const {
  std::lock_guard g(shownMu_);
  return shownOpen_;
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
