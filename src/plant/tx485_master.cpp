// The RS-485 master: the start-485 argument, the endless polling loop with its port search,
// one polling pass, and the fixed read that turns a board's reply into decoded values.
#include "plant/tx485_master.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "bus/tx485.h"
#include "plant/plant_events.h"
#include "plant/rtd.h"
#include "platform/logs.h"
#include "platform/task_table.h"

namespace tovrik {

namespace {

// Between port searches while no board answers on any port.
constexpr std::chrono::seconds kNoPortWait{5};

const Error ErrNoSuchBoiler = Error::make("TxAddr:未配置的锅炉地址");

// One step of a boiler must not cost the others theirs.
template <class F>
void guarded(const GuoLu& gl, const char* step, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    LOGERR_PRINTLN(gl.code(), step, e.what());
  }
}

}  // namespace

std::optional<Tx485Args> parse485Args(const std::string& args) {
  // "COMn:", then digits and commas only.
  std::optional<PortArgument> arg = splitPortArgument(args);
  if (!arg || arg->rest.find_first_not_of("0123456789,") != std::string::npos) return std::nullopt;

  Tx485Args out;
  out.com = std::move(arg->port);
  out.list = std::move(arg->rest);
  int addr = 0;
  for (size_t i = 0;; ++i) {
    if (i == out.list.size() || out.list[i] == ',') {
      out.addrs.push_back(addr);
      addr = 0;
      if (i == out.list.size()) break;
    } else {
      addr = std::min(addr * 10 + (out.list[i] - '0'), 256);  // anything above 255 reads 255
    }
  }
  for (int& a : out.addrs) a = std::min(a, 255);
  return out;
}

std::pair<DatMap, Error> tx_FixRead(const GlDeps& deps, uint8_t addr, uint8_t fc, int sdpl) {
  DLOG_PRINTF("%d#锅炉固定读-%02x\n", addr, fc);
  Bytes req = fixReadFrame(addr, fc, sdpl);
  uint8_t res[kFixReadReplySize] = {};
  auto [n, linkErr] = deps.pollLink->Exchange(req, res);
  GuoLu* gl = deps.boilers ? GetGuoLuByAddr(*deps.boilers, addr) : nullptr;

  Rtd& store = *deps.store;
  store.Set(sprintf("l%d_f%02x_rtime", addr, fc), isoTime(deps.now()));
  store.Set(sprintf("l%d_f%02x_res", addr, fc), hexText(res, n));
  if (linkErr) return {{}, linkErr};
  if (Error err = checkFixReadReply(std::span<const uint8_t>(res, n), addr)) return {{}, err};
  if (!gl) return {{}, ErrNoSuchBoiler};

  DatMap dats;
  // Boilers built without the process's tally (tests) count the markers of this read only.
  ErrTimesMap unshared;
  ErrTimesMap& errtimes = deps.errtimes ? *deps.errtimes : unshared;
  if (Error err = gl->DecodeFixRead(fc, res, n, dats, errtimes, deps.txErrMaxTimes))
    return {{}, err};

  store.Set("com", deps.pollLink->comName());
  store.Set("comReadTimeout", std::to_string(deps.pollLink->readTimeout().count()) + "ms");
  return {std::move(dats), Error()};
}

void missFixedReads(const BoilerList& boilers, std::chrono::milliseconds span,
                    std::stop_token stop) {
  const auto until = std::chrono::steady_clock::now() + span;
  if (boilers.empty()) {
    sleepUnlessStopped(span, stop);
    return;
  }
  for (size_t i = 0; std::chrono::steady_clock::now() < until && !stop.stop_requested(); ++i) {
    const auto& gl = boilers[i % boilers.size()];
    guarded(*gl, "DoTx_NextFc40", [&] { gl->DoTx_NextFc40(); });
    sleepUnlessStopped(kTxRequestSpacing, stop);
  }
}

void workOnce(const BoilerList& boilers, std::stop_token stop) {
  for (const auto& gl : boilers) {
    if (stop.stop_requested()) return;
    DLOG_PRINTLN("workOnce-gl:", gl->code());
    guarded(*gl, "DoTx_NextFc40", [&] { gl->DoTx_NextFc40(); });
    if (stop.stop_requested()) return;
    guarded(*gl, "DoTx_NextFc51", [&] { gl->DoTx_NextFc51(); });
  }
}

void StartTx485Server(Tx485Server& link, const BoilerList& boilers, BoilerEvents& events,
                      std::stop_token stop) {
  // The addresses a port search asks for, in the boilers' order.
  std::vector<int> addrs;
  for (const auto& gl : boilers) addrs.push_back(gl->addr());
  for (uint64_t count = 0; !stop.stop_requested(); ++count) {
    bool ready = link.isOpen() && !link.comName().empty();
    if (!ready) ready = !link.checkCom(addrs, stop).empty();
    if (ready) {
      events.SerialBack(systemNow());
      DLOG_PRINTLN("workOnce-cycle:", count);
      workOnce(boilers, stop);
    } else {
      if (!stop.stop_requested()) events.SerialLost("未找到有控制板应答的串口", systemNow());
      missFixedReads(boilers, kNoPortWait, stop);
    }
  }
}

}  // namespace tovrik
