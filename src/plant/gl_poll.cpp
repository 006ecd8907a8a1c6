// The two polling steps of one boiler: the fixed read that brings its values into the store
// and Redis, and the command step that re-sends a pending set-frequency change or reads back
// the next inverter limit.
#include "bus/tx485_requests.h"
#include "plant/gl.h"
#include "plant/plant_events.h"
#include "plant/redis_publish.h"
#include "plant/rtd.h"
#include "plant/tx485_master.h"
#include "platform/logs.h"

namespace tovrik {

namespace {

// How often a boiler's inverter limits are read back once the list has been gone through.
constexpr std::chrono::seconds kTx50CmdPeriod{600};

bool isStatusWordKey(const std::string& key) {
  return key.size() >= 4 && key.compare(key.size() - 4, 4, "_ztw") == 0;
}

RtdValue toRtdValue(const DatValue& v) {
  if (const auto* i = std::get_if<int32_t>(&v)) return *i;
  return std::get<std::string>(v);
}

}  // namespace

GuoLu& GuoLu::DoTx_NextFc40() {
  const std::string& code = this->code();
  const auto fc = poll_.NextFixReadCode();
  // A stopped inverter is sent 0 so that the board does not run it up again.
  Bpq* bpq = GetBpqByFc40(fc);
  const int sdpl = bpq && !bpq->anzt_stopped.load() ? bpq->sdpl.load() : 0;
  DLOG_PRINTF("work %s,%02x,%s\n", code, fc, bpq ? bpq->sbdm : std::string());

  auto [dats, err] = tx_FixRead(deps, addr(), fc, sdpl);
  if (isTxFailure(err)) {
    const int failed = poll_.CountFailedRead();
    deps.txLog->Printf("TxErr:%s,%02x:%s\n", code, fc, err.text());
    if (failed > deps.txErrMaxTimes) {
      poll_.BoardLost();
      MarkFc40Disconnected(fc);
      if (deps.alarms) deps.alarms->CommLost(code, deps.now());
    }
  } else if (!err) {
    if (deps.alarms) {
      deps.alarms->CommBack(code, deps.now());
      deps.alarms->Values(dats, deps.now());
    }
    UpdateGlRtd(*deps.redis, dats);
    for (const auto& [key, value] : dats) deps.store->Set(key, toRtdValue(value));
    poll_.GoodReply(
        fc, std::chrono::duration_cast<std::chrono::milliseconds>(deps.now().time_since_epoch())
                .count());
    if (isEnergyReadCode(fc)) Calc_zsc_nl();  // reads the values just stored
    if (deps.history) RecordHistory(fc, dats);
  }
  // Any other error is a reply header that does not suit the reply: the board answered, so
  // the link is not counted as failing; the reply is skipped and the store keeps its values.
  // DecodeFixRead has reported it once for that header.
  if (err && !isTxFailure(err)) {
    poll_.BoardAnswered();
    if (deps.alarms) deps.alarms->CommBack(code, deps.now());
  }

  if (isStatusReadCode(fc)) {
    ParseStopWarnFlag();
    ConfirmChangedPl(*deps.changed, err ? nullptr : &dats);
  }
  poll_.AdvanceFixRead();
  return *this;
}

void GuoLu::RecordHistory(uint8_t fc, const DatMap& dats) {
  const std::string& code = this->code();
  const int64_t t = unixSeconds(deps.now());
  std::vector<HistorySample> samples;
  samples.reserve(dats.size() + 1);
  for (const auto& [key, value] : dats)
    if (const auto* i = std::get_if<int32_t>(&value)) samples.push_back({key, t, *i});
  if (fc == kFcFixRead) {
    for (const auto& bpq : bpqList()) {
      if (!bpq) continue;
      const std::string prefix = code + "_" + bpq->sbdm;
      samples.push_back({prefix + "_sdpl", t, bpq->sdpl.load()});
      samples.push_back({prefix + "_sxpl", t, bpq->sxpl.load()});
      samples.push_back({prefix + "_xxpl", t, bpq->xxpl.load()});
    }
  }
  // The accumulator's total in its own unit, whole kJ: the energy per period is read from
  // its growth.
  if (isEnergyReadCode(fc))
    samples.push_back({code + kZscnlKjSuffix, t, static_cast<int64_t>(ZscnlNow().kj)});
  deps.history->Record(std::move(samples));
}

void GuoLu::MarkFc40Disconnected(uint8_t fc) {
  const ResHdr* parsed = config_.ResItems(fc);
  if (!parsed) return;
  // Every key the header decodes, so that no value of this code looks live. The store only:
  // the plant's other programs read Redis, where a value no longer written expires, and
  // that expiry is how they see a lost board; a marker text in a numeric key is not.
  for (const ResItem& item : parsed->items) {
    if (!item.yields() || item.key.empty() || isStatusWordKey(item.key)) continue;
    deps.store->Set(item.key, std::string(kMarkerNoValue));
  }
}

GuoLu& GuoLu::DoTx_NextFc51() {
  const std::string& code = this->code();
  // This step's exchange is a spare turn: operators' commands waiting for the bus take its
  // place, since the re-sends and the limit reads can wait, and each command then waits for
  // one fixed read at most.
  if (ResendChangedPl()) return *this;
  if (!poll_.tx50CmdLst_ || poll_.tx50CmdLst_->empty()) return *this;
  const std::vector<std::string>& cmds = *poll_.tx50CmdLst_;
  // A last pass dated in the future means the clock was set back: read the limits now rather
  // than wait until the clock catches up.
  const auto sinceLastPass = deps.now() - poll_.tx50CmdLastTime_;
  if (sinceLastPass >= decltype(sinceLastPass)::zero() && sinceLastPass < kTx50CmdPeriod &&
      poll_.tx50CmdErr_.empty())
    return *this;
  if (poll_.tx50CmdIdx_ < 0 || static_cast<size_t>(poll_.tx50CmdIdx_) >= cmds.size())
    poll_.tx50CmdIdx_ = 0;

  while (static_cast<size_t>(poll_.tx50CmdIdx_) < cmds.size()) {
    const std::string& cmd = cmds[poll_.tx50CmdIdx_];
    DLOG_PRINTLN("work " + code + "," + cmd);
    const size_t colon = cmd.find(':');
    const std::string sbdm = cmd.substr(0, colon);
    const std::string kind = colon == std::string::npos ? "" : cmd.substr(colon + 1);
    Bpq* bpq = GetBpq(sbdm);
    const bool upper = kind == "sxpl";
    const std::vector<uint8_t>* reg = !bpq             ? nullptr
                                      : upper          ? &bpq->fc56Sxpl
                                      : kind == "xxpl" ? &bpq->fc56Xxpl
                                                       : nullptr;
    // A limit the inverter has no register for is passed over without an exchange; kept as
    // a failure it would keep the list running on every pass for ever.
    if (!reg || reg->size() != 2) {
      poll_.tx50CmdErr_.erase(cmd);
      ++poll_.tx50CmdIdx_;
      continue;
    }

    std::unique_ptr<Link> turn = deps.pollLink->spareTurn();
    if (!turn) break;  // a command takes the turn; this read waits for the next step
    auto [value, err] = TxFc50(*turn, addr(), (*reg)[0], (*reg)[1]);
    if (!err) {
      const int limit = upper ? upperLimitFromRegister(value) : lowerLimitFromRegister(value);
      (upper ? bpq->sxpl : bpq->xxpl).store(limit);
      const std::string key = code + "_" + sbdm + (upper ? "_sxpl" : "_xxpl");
      deps.store->Set(key, int32_t{limit});
      deps.redis->set(key, redisText(limit), kNoExpiry);
      DLOG_PRINTLN(upper ? "单片机读上限频率" : "单片机读下限频率", sbdm, value, limit);
      poll_.tx50CmdErr_.erase(cmd);
      ++poll_.tx50CmdIdx_;
    } else if (poll_.tx50CmdErr_.contains(cmd)) {
      ++poll_.tx50CmdIdx_;  // failed twice: passed over until the list comes round again
    } else {
      poll_.tx50CmdErr_.emplace(cmd, deps.now());  // tried once more at the next step
    }
    break;
  }

  if (static_cast<size_t>(poll_.tx50CmdIdx_) >= cmds.size()) {
    poll_.tx50CmdLastTime_ = deps.now();
    poll_.tx50CmdIdx_ = 0;
  }
  return *this;
}

}  // namespace tovrik
