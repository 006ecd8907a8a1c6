// Boilers: the start-up of one boiler over its parts, the decoding of a fixed-read reply
// with its parsed reply headers, the boiler list and the lookups in it.
#include "plant/gl.h"

#include "plant/redis_publish.h"
#include "plant/rtd.h"
#include "platform/logs.h"

namespace tovrik {

// ---- GuoLu -----------------------------------------------------------------------------

void GuoLu::InitLoadMetaConfig(const IniFile& ini) {
  config_.Load(ini);
  formulas().LoadOnce(ini);
}

GuoLu& GuoLu::Init(const IniFile& ini) {
  if (code().empty()) config_.SetCode(sprintf("l%d", addr()));
  InitLoadZscnl(deps.now);
  InitLoadMetaConfig(ini);
  if (!poll_.tx50CmdLst_) {
    std::vector<std::string> cmds;
    for (const auto& b : bpqList()) {
      if (!b || !b->fc56) continue;
      cmds.push_back(b->sbdm + ":sxpl");
      cmds.push_back(b->sbdm + ":xxpl");
    }
    poll_.tx50CmdLst_ = std::move(cmds);
    poll_.tx50CmdErr_.clear();
    DLOG_PRINTLN("tx50CmdLst=", *poll_.tx50CmdLst_);
  }
  const std::set<std::string> replayed = InitLoadSettingDat();
  Rtd& store = *deps.store;
  // The settings the journal restored go to Redis as well: a setting in flight when the last
  // run ended may have reached Redis without reaching the journal, and the journal is what
  // holds. A setting it does not hold is no known value (a limit of 0 Hz is not one): Redis
  // keeps what it has until a setting or a limit read-back writes it.
  KeyValues settings;
  for (const auto& b : bpqList()) {
    if (!b) continue;
    for (const auto& [name, value] :
         {std::pair{"sdpl", b->sdpl.load()}, std::pair{"sxpl", b->sxpl.load()},
          std::pair{"xxpl", b->xxpl.load()}}) {
      const std::string key = code() + "_" + b->sbdm + "_" + name;
      store.Set(key, int32_t{value});
      if (replayed.contains(key)) settings.emplace_back(key, redisText(value));
    }
    store.Set(sprintf("%s_%s_stoped", code(), b->sbdm), b->anzt_stopped.load());
  }
  if (deps.redis) deps.redis->setAll(settings, kNoExpiry);
  if (deps.tasks) StartSaveZscnl(*deps.tasks);
  return *this;
}

std::set<std::string> GuoLu::InitLoadSettingDat() {
  return settings_.InitLoadSettingDat(deps.filePl);
}

Error GuoLu::SetBpqSxpl(const std::string& sbdm, int pl) {
  DLOG_PRINTLN("SetBpqSxpl...", sbdm, pl);
  return settings_.SetBpqLimit(sbdm, pl, true);
}

Error GuoLu::DecodeFixRead(uint8_t fc, const uint8_t* res, size_t size, DatMap& out,
                           ErrTimesMap& errtimes, int maxTimes) {
  static const ResHdr emptyHdr = ResHdr::Parse("");
  const ResHdr* known = config_.ResItems(fc);
  Error err = DecodeDat(res, size, known ? *known : emptyHdr, out, errtimes, maxTimes);
  if (err) {
    if (known && poll_.FirstReportOf(fc)) {
      std::string where = sprintf("%s res%02x", String(), fc);
      consolePrintln(where, err);
      LOGERR_PRINTLN(where, err);
    }
    return err;
  }
  // The values as the board sent them, before the correction formulas.
  if (!debugLog().discards())
    for (const auto& [key, value] : out) DLOG_PRINTLN("dat\t" + key, RedisValueText(value));
  CorrectDats(out, formulas().Get(), config_.rdoDats());
  return {};
}

// ---- lookups ---------------------------------------------------------------------------

GuoLu* GetGuoLuByAddr(const BoilerList& boilers, uint8_t addr) {
  for (const auto& gl : boilers)
    if (gl->addr() == addr) return gl.get();
  return nullptr;
}

GuoLu* GetGuoLuByCode(const BoilerList& boilers, const std::string& gldm) {
  for (const auto& gl : boilers)
    if (gl->code() == gldm) return gl.get();
  return nullptr;
}

}  // namespace tovrik
