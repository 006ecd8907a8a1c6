// The simulated control board: frame reassembly on the slave side of the bus, the reply
// table of every function code, and the register memory behind it.
#include "tools/kzbSimulator.h"

#include <thread>

#include "platform/logs.h"
#include "platform/text.h"

namespace tovrik {

namespace {

// The register memory of a fresh board: seven upper-limit registers and seven lower-limit
// registers, holding 50.00 Hz and 25.50 Hz; the frequency registers that the status replies
// report.
constexpr uint8_t kUpperLimitRegFirst = 0x48, kUpperLimitRegLast = 0x4e;
constexpr uint8_t kLowerLimitRegFirst = 0x50, kLowerLimitRegLast = 0x56;
constexpr int kUpperLimitInit = 0xF4, kLowerLimitInit = 0xFF;
// The constructor does not preload these, so status replies report 0 for them until a
// set-frequency request stores a value.
constexpr uint8_t kReportedFreqRegFirst = 0x30, kReportedFreqRegLast = 0x32;
// Frame lengths the board reads: a request, the probe, and for any other code the address
// and the code alone.
constexpr size_t kRequestSize = 6, kProbeSize = 4, kHeadSize = 2;

// The kind prefix keeps limit and frequency registers apart in the one map, and the number is
// always two lower-case hex digits: register 0x48 of the limits is "sxxpl:48".
std::string registerKey(const char* kind, uint8_t reg) {
  return sprintf("%s:%02x", kind, reg);
}

Bytes ack(uint8_t b0) {
  return Bytes{b0, kReplyO, kReplyK};
}

}  // namespace

KzbSimulator::KzbSimulator(std::string comName, uint8_t addr) : addr_(addr) {
  cfg_.name = std::move(comName);
  cfg_.baud = kDefaultBaud;
  cfg_.readTimeout = kSimulatorReadTimeout;
  for (uint8_t r = kUpperLimitRegFirst; r <= kUpperLimitRegLast; ++r)
    sxxpl_[registerKey("sxxpl", r)] = kUpperLimitInit;
  for (uint8_t r = kLowerLimitRegFirst; r <= kLowerLimitRegLast; ++r)
    sxxpl_[registerKey("sxxpl", r)] = kLowerLimitInit;
}

// Looks up without inserting: a register that was never written reads as 0 and the map stays as it
// was.
int KzbSimulator::Register(const std::string& key) const {
  auto it = sxxpl_.find(key);
  return it == sxxpl_.end() ? 0 : it->second;
}

bool KzbSimulator::Open() {
  if (sp_.isOpen()) return true;
  if (Error err = sp_.open(cfg_)) {
    consolePrintln("打开串口失败:", err);
    return false;
  }
  return true;
}

void KzbSimulator::Close() {
  (void)sp_.close();
}

// Fewer bytes than asked for, even none, is a normal result when the time-out passes. After an
// error the count is 0 and the port is closed, so the next pass of serveOnce opens it again.
std::pair<size_t, Error> KzbSimulator::Read(std::span<uint8_t> buf) {
  auto [n, err] = sp_.read(buf.data(), buf.size());
  if (err) {
    Close();
    return {0, err};
  }
  return {n, {}};
}

std::pair<size_t, Error> KzbSimulator::Send(std::span<const uint8_t> bytes) {
  auto [n, err] = sp_.write(bytes.data(), bytes.size());
  if (err) {
    Close();
    return {0, err};
  }
  return {n, {}};
}

size_t KzbSimulator::ExpectedLength(uint8_t fc) {
  if ((fc >= kFcSetFrequencyFirst && fc <= kFcStartStop) || isFixReadCode(fc) ||
      fc == kFcLimitReadByte || fc == kFcLimitWriteByte)
    return kRequestSize;
  if (fc == kFcProbe) return kProbeSize;
  return kHeadSize;
}

// The length test comes first because the branches below index frame[2] and frame[3] unchecked.
// Only the probe compares the address with addr_; the other codes answer whatever address the
// frame carries and echo it as the first reply byte.
std::optional<Bytes> KzbSimulator::Reply(std::span<const uint8_t> frame) {
  if (frame.size() < kHeadSize || frame.size() < ExpectedLength(frame[1])) return std::nullopt;
  const uint8_t b0 = frame[0], fc = frame[1];

  if (fc >= kFcSetFrequencyFirst && fc <= kFcSetFrequencyLast) {
    // Taken as register and value, as the benches expect, although a master sends the
    // frequency itself in these two bytes.
    const std::string key = registerKey("sdpl", frame[2]);
    // Logged before the store, so that Register still returns the old value.
    DLOG_PRINTF("频率变更:%s  %d -> %d\n", key, Register(key), frame[3]);
    sxxpl_[key] = frame[3];
    return ack(b0);
  }
  if (fc == kFcStartStop) {
    DLOG_PRINTF("启停:%08b -> %08b\n", unsigned{yxzt_}, unsigned{frame[2]});
    yxzt_ = frame[2];
    return ack(b0);
  }
  if (isFixReadCode(fc)) {
    const bool withStatus = isStatusReadCode(fc);
    Bytes r{b0};
    // Both kinds of reply come to 23 bytes. With status: the address, 7 pairs, 2 state bytes and 3
    // two-byte frequencies, 1 + 14 + 2 + 6. Without: the address and 11 pairs, 1 + 22. For address
    // 1 and code 0x40 the reply starts 01 03 40 04 40.
    for (int d = 2; d <= (withStatus ? 8 : 12); ++d) {
      r.push_back(static_cast<uint8_t>(b0 + d));
      r.push_back(fc);
    }
    if (withStatus) {
      r.push_back(yxzt_);
      r.push_back(bjzt_);
      for (uint8_t reg = kReportedFreqRegFirst; reg <= kReportedFreqRegLast; ++reg) {
        // Sent at ten times the stored value, low byte first: 50 becomes 500, or 0x01F4, and goes
        // out as F4 01. A stored value is one byte, so the product is at most 2550 and fits.
        const int v = Register(registerKey("sdpl", reg)) * 10;
        r.push_back(static_cast<uint8_t>(v & 0xFF));
        r.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
      }
    }
    return r;
  }
  if (fc == kFcLimitReadByte) {
    return Bytes{b0, fc, 0x00, static_cast<uint8_t>(Register(registerKey("sxxpl", frame[2])))};
  }
  if (fc == kFcLimitWriteByte) {
    const std::string key = registerKey("sxxpl", frame[2]);
    DLOG_PRINTF("频率变更:%s  %d -> %d\n", key, Register(key), frame[3]);
    sxxpl_[key] = frame[3];
    return ack(b0);
  }
  if (fc == kFcProbe && b0 == addr_) return ack(b0);
  return std::nullopt;
}

// One pass: make sure the port is open, read address and code, read the rest that the code calls
// for, then reply. Whatever goes wrong just ends the pass, and Serve starts the next.
void KzbSimulator::serveOnce() {
  if (!sp_.isOpen() && !Open()) {
    // Waits in slices of 50 ms, so that Stop takes effect without sitting out the whole retry
    // period.
    const auto until = std::chrono::steady_clock::now() + kKzbOpenRetry;
    while (!stop_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return;
  }
  uint8_t head[kHeadSize] = {0, 0};
  auto [n, err] = Read(head);
  if (err || n == 0) return;
  // A lone byte cannot name a function code. It is dropped, and the next pass takes the following
  // byte as the start of a frame.
  if (n < kHeadSize) {
    DLOG_PRINTF("<-%d/%d:%s\n", n, kHeadSize, hexText(head, kHeadSize));
    return;
  }
  const size_t want = ExpectedLength(head[1]);
  Bytes frame(head, head + kHeadSize);
  // Bytes that never arrive stay zero, and the log line below prints them as such; compare its two
  // counts to tell them from received zeros.
  frame.resize(want, 0);
  size_t got = kHeadSize;
  // The rest is read once, so it has to arrive within a single read time-out; a frame still short
  // after that gets no reply.
  if (want > got) got += Read(std::span<uint8_t>(frame).subspan(kHeadSize)).first;

  std::optional<Bytes> reply;
  if (got == want) reply = Reply(frame);
  DLOG_PRINTF("<-%d/%d:%s\n", got, want, hexText(frame));
  if (reply) {
    size_t sent = Send(*reply).first;
    DLOG_PRINTF("->%d:%s\n", sent, hexText(*reply));
  }
}

void KzbSimulator::Serve() {
  while (!stop_) serveOnce();
  // Stop only sets the flag. The port is closed here, on the serving thread, once the last pass
  // has finished with it.
  Close();
}

void KzbSimulator::Start() {
  debugLog().setSink([](std::string_view line) { consoleWrite(line); });
  debugLog().setFlags(LineLogger::kTime | LineLogger::kMicroseconds);
  debugLog().setPrefix("");
  DLOG_PRINTF("启动控制板模拟器，连接[%s]口模拟%d#控制板...\n", cfg_.name, addr_);
  Serve();
}

std::optional<KzbArgs> parseKzbArgs(const std::string& args) {
  std::optional<PortArgument> arg = splitPortArgument(args);
  if (!arg || arg->rest.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  unsigned a = 0;  // reduced to 8 bits as it is read, so no length of digits overflows
  // Masking at each digit gives the same result as reducing the whole number: "300" runs 3, 30,
  // 44, and 300 mod 256 is 44.
  for (char c : arg->rest) a = (a * 10 + static_cast<unsigned>(c - '0')) & 0xFF;
  return KzbArgs{std::move(arg->port), static_cast<uint8_t>(a)};
}

}  // namespace tovrik
