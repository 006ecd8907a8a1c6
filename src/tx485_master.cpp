// The RS-485 master: start-up from the start-485 argument, the production wiring, the
// endless polling loop with its port search, one polling pass, and the fixed read that turns
// a board's reply into decoded values.
#include "tx485_master.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <thread>

#include "bpqkz_log.h"
#include "config.h"
#include "historian.h"
#include "modes.h"
#include "plant_alarms.h"
#include "platform/process_exit.h"
#include "platform/task_table.h"
#include "rdoReader.h"
#include "redis_publish.h"
#include "rtd.h"
#include "tx485.h"
#include "updata.h"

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

GlDeps processDeps(TaskTable* tasks) {
  // The state the process's boilers share, owned here for as long as the process builds its
  // boilers here; never destroyed, as tasks may still use it while the process exits.
  static ChangedPlMap* const changed = new ChangedPlMap;
  static PlantEnergyTotal* const plantEnergy = new PlantEnergyTotal;
  static CorrectionFormulas* const formulas = new CorrectionFormulas;
  GlDeps d;
  d.link = &wk485;
  d.pollLink = &wk485.polling();
  d.store = &gl_rtds;
  d.redis = &processPublisher();
  d.changed = changed;
  d.txLog = &logTx;
  d.journal = [](const std::string& gldm, const std::string& sbdm,
                 const std::vector<std::string>& infos) {
    return save_bpqkz_log(gldm, sbdm, infos);
  };
  d.boilers = &glList;
  d.tasks = tasks;
  d.alarms = &plantAlarms;
  d.history = processHistorian;
  d.plantEnergy = plantEnergy;
  d.formulas = formulas;
  return d;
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
  if (Error err = gl->DecodeFixRead(fc, res, n, dats, gl_rtds_errtimes, appCfg.txErrMaxTimes))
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

namespace {

// The start-up of the master: everything before its loop, done once for the process.
std::vector<int> buildBoilers(TaskTable& tasks) {
  ConnectRedis();
  // The configuration file's value has already replaced the flag's when it was loaded.
  if (ini_file.has("", "start-485")) DLOG_PRINTLN("ini.start-485=", ini_file.get("", "start-485"));
  DLOG_PRINTLN("start-485=", startMode_485ServerArgs);

  std::optional<Tx485Args> args = parse485Args(startMode_485ServerArgs);
  if (!args) {
    consolePrintf("无效参数:start-485server=%s\n", startMode_485ServerArgs);
    if (printFlagUsage) printFlagUsage();
    // The HTTP service and the Redis tasks are already running.
    exitWhileTasksRun(1);
  }

  wk485.setComName(args->com);
  std::vector<int> addrs;
  for (int a : args->addrs) {
    auto gl = std::make_unique<GuoLu>(static_cast<uint8_t>(a), processDeps(&tasks));
    gl->Init(ini_file);
    addrs.push_back(gl->addr());
    glList.push_back(std::move(gl));
  }
  markGlListReady();

  logTx.Printf("启动485主机，连接[%s]与控制板[%s]通信...\n", args->com, args->list);
  loadRdoCsv_str();
  tasks.start("StartSyncXtArgs", [](std::stop_token stop) { StartSyncXtArgs(stop); });
  return addrs;
}

}  // namespace

void StartTx485Server(TaskTable& tasks, std::stop_token stop) {
  static std::optional<std::vector<int>> addrs;  // only ever touched by the master's task
  if (!addrs) {
    // A boiler half built cannot be polled, nor built again beside the saver it may have
    // started: a fault here is a failed start-up, as a bad start-485 is.
    if (std::optional<std::string> what = escapedText([&] { addrs = buildBoilers(tasks); })) {
      consolePrintln("启动485主机失败:", *what);
      LOGERR_PRINTLN("启动485主机失败:", *what);
      exitWhileTasksRun(1);
    }
  }

  for (uint64_t count = 0; !stop.stop_requested(); ++count) {
    bool ready = wk485.isOpen() && !wk485.comName().empty();
    if (!ready) ready = !wk485.checkCom(*addrs, stop).empty();
    if (ready) {
      plantAlarms.SerialBack(systemNow());
      DLOG_PRINTLN("workOnce-cycle:", count);
      workOnce(glList, stop);
    } else {
      if (!stop.stop_requested()) plantAlarms.SerialLost("未找到有控制板应答的串口", systemNow());
      missFixedReads(glList, kNoPortWait, stop);
    }
  }
}

}  // namespace tovrik
