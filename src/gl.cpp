// Boiler and inverter model: configuration loading, start-up of one boiler, lookups, and
// the decoding of a fixed-read reply with the boiler's parsed reply headers.
#include "gl.h"

#include <regex>

#include "logs.h"
#include "redis_publish.h"
#include "rtd.h"
#include "updata.h"

namespace tovrik {

BoilerList glList = [] {
  BoilerList v;
  v.reserve(4);
  return v;
}();
std::optional<FormularMap> sjxzFormular;

namespace {

// Hexadecimal of at most `bits` bits (the pattern admits hex digits only); nullopt when
// empty or too large.
std::optional<unsigned> hexField(const std::string& s, int bits) {
  if (s.empty()) return std::nullopt;
  unsigned long v = 0;
  for (char c : s) {
    unsigned d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    v = v << 4 | d;
    if (v >> bits) return std::nullopt;
  }
  return static_cast<unsigned>(v);
}

std::vector<uint8_t> limitCode(const std::string& field) {
  auto v = hexField(field, 16);
  if (!v) return {};
  return {static_cast<uint8_t>(*v / 256), static_cast<uint8_t>(*v % 256)};
}

std::string hexOrEmpty(const std::vector<uint8_t>& code) {
  return hexText(code.data(), code.size());
}

}  // namespace

// ---- TimeByCode ------------------------------------------------------------------------

std::optional<WallTime> TimeByCode::get(const std::string& code) const {
  std::lock_guard g(mu_);
  auto it = times_.find(code);
  if (it == times_.end()) return std::nullopt;
  return it->second;
}

void TimeByCode::set(const std::string& code, WallTime t) {
  std::lock_guard g(mu_);
  times_[code] = t;
}

bool TimeByCode::tryRecord(const std::string& code, WallTime now, WallClock::duration minGap) {
  std::lock_guard g(mu_);
  auto [it, inserted] = times_.try_emplace(code, now);
  if (inserted) return true;
  // A reference time in the future means the wall clock was set back; it must not lock
  // the code out until the clock catches up.
  if (now >= it->second && now - it->second < minGap) return false;
  it->second = now;
  return true;
}

// ---- bpqFc -----------------------------------------------------------------------------

std::vector<std::string> SplitBpqFc(const std::string& value) {
  std::vector<std::string> pieces = splitUnescaped(value, ',');
  // A final comma with nothing at all after it adds no entry (nor does an empty value).
  if (pieces.back().empty()) pieces.pop_back();
  for (auto& p : pieces) p = trimBlanks(p);
  return pieces;
}

std::optional<BpqFcEntry> ParseBpqFcEntry(const std::string& entry) {
  static const std::regex pattern(
      R"((\w+):([0-9a-fA-F]*)-([0-9a-fA-F]*)-([0-9a-fA-F]*)-([0-9a-fA-F]*))");
  std::smatch m;
  if (!std::regex_search(entry, m, pattern)) return std::nullopt;
  BpqFcEntry e;
  e.sbdm = m[1].str();
  if (auto v = hexField(m[2].str(), 8)) e.fc40 = static_cast<uint8_t>(*v);
  if (auto v = hexField(m[3].str(), 8)) e.fc30 = static_cast<uint8_t>(*v);
  e.fc56Sxpl = limitCode(m[4].str());
  e.fc56Xxpl = limitCode(m[5].str());
  // Only a usable code makes the inverter take part in the limit reads.
  e.fc56 = !e.fc56Sxpl.empty() || !e.fc56Xxpl.empty();
  return e;
}

std::vector<std::string> BpqFcDoubts(const std::string& value) {
  std::vector<std::string> doubts;
  std::vector<std::string> entries = SplitBpqFc(value);
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& entry = entries[i];
    if (entry.empty()) continue;
    if (i >= static_cast<size_t>(GuoLu::kSlots))
      doubts.push_back(sprintf("第%d项超过%d台变频器，已忽略:%s", i, GuoLu::kSlots, entry));
    else if (!ParseBpqFcEntry(entry))
      doubts.push_back(sprintf("第%d项格式错误，已忽略:%s", i, entry));
  }
  return doubts;
}

// ---- GuoLu -----------------------------------------------------------------------------

void GuoLu::InitLoadMetaConfig(const IniFile& ini) {
  const std::string section = sprintf("kzb:%d", addr);

  if (fc40ResHdr.empty()) {
    fc40ResHdr.resize(kFixReadCodes);
    for (int i = 0; i < 4; ++i)
      fc40ResHdr[i] = ini.get(section, sprintf("res%02x", kFcFixRead + i));
    for (int i = 4; i < kFixReadCodes; ++i) {
      std::string key = sprintf("res%02x", kFcFixRead + i);
      fc40ResHdr[i] = ini.has(section, key) ? ini.get(section, key) : fc40ResHdr[i - 4];
      DLOG_PRINTF("%s fc40ResHdr.%d=%s\n", String(), i, fc40ResHdr[i]);
    }
    fc40ResItems.clear();
  }
  if (fc40ResItems.size() != fc40ResHdr.size()) {
    fc40ResItems.clear();
    for (const auto& h : fc40ResHdr) fc40ResItems.push_back(ResHdr::Parse(h));
    reportedHdr_.assign(fc40ResItems.size(), 0);
  }

  if (!sjxzFormular) {
    FormularMap f;
    for (const auto& key : ini.keys("formular")) {
      std::string v(trimBlanks(ini.get("formular", key)));
      if (!v.empty()) f.emplace(key, std::move(v));
    }
    sjxzFormular = std::move(f);
  }

  if (rdoDats.empty()) rdoDats = ini.get(section, "rdoDats");

  if (bpqList.empty()) {
    bpqList.resize(kSlots);
    std::vector<std::string> entries = SplitBpqFc(ini.get(section, "bpqFc"));
    // The names of the inverters, entry by entry as bpqFc lists them, for the display.
    std::vector<std::string> names = SplitBpqFc(ini.get(section, "bpqMc"));
    for (size_t i = 0; i < entries.size(); ++i) {
      const std::string& entry = entries[i];
      // An entry passed over here was named when the configuration was loaded
      // (BpqFcDoubts).
      if (entry.empty() || i >= static_cast<size_t>(kSlots)) continue;
      auto parsed = ParseBpqFcEntry(entry);
      if (!parsed) continue;
      auto bpq = std::make_unique<Bpq>();
      bpq->id = static_cast<int>(i);
      bpq->sbdm = std::move(parsed->sbdm);
      bpq->fc40 = parsed->fc40;
      bpq->fc30 = parsed->fc30;
      bpq->fc56 = parsed->fc56;
      bpq->fc56Sxpl = std::move(parsed->fc56Sxpl);
      bpq->fc56Xxpl = std::move(parsed->fc56Xxpl);
      if (i < names.size()) bpq->mc = names[i];
      DLOG_PRINTF("bpq.%s %s %s\n", bpq->sbdm, hexOrEmpty(bpq->fc56Sxpl),
                  hexOrEmpty(bpq->fc56Xxpl));
      bpqList[i] = std::move(bpq);
    }
    std::string line = "Gl.init ok\t " + String() + ":";
    for (int i = 0; i < kSlots; ++i) {
      if (i) line += ' ';
      line += ',';
      if (bpqList[i]) line += sprintf("%d-%s", bpqList[i]->id, bpqList[i]->sbdm);
    }
    consoleWrite(line + "\n");
  }
}

GuoLu& GuoLu::Init(const IniFile& ini) {
  if (code.empty()) code = sprintf("l%d", addr);
  InitLoadZscnl(deps.now);
  InitLoadMetaConfig(ini);
  if (!tx50CmdLst) {
    std::vector<std::string> cmds;
    for (const auto& b : bpqList) {
      if (!b || !b->fc56) continue;
      cmds.push_back(b->sbdm + ":sxpl");
      cmds.push_back(b->sbdm + ":xxpl");
    }
    tx50CmdLst = std::move(cmds);
    tx50CmdErr.clear();
    DLOG_PRINTLN("tx50CmdLst=", *tx50CmdLst);
  }
  const std::set<std::string> replayed = InitLoadSettingDat();
  Rtd& store = *deps.store;
  // The settings the journal restored go to Redis as well: a setting in flight when the last
  // run ended may have reached Redis without reaching the journal, and the journal is what
  // holds. A setting it does not hold is no known value (a limit of 0 Hz is not one): Redis
  // keeps what it has until a setting or a limit read-back writes it.
  KeyValues settings;
  for (const auto& b : bpqList) {
    if (!b) continue;
    for (const auto& [name, value] :
         {std::pair{"sdpl", b->sdpl.load()}, std::pair{"sxpl", b->sxpl.load()},
          std::pair{"xxpl", b->xxpl.load()}}) {
      const std::string key = code + "_" + b->sbdm + "_" + name;
      store.Set(key, int32_t{value});
      if (replayed.contains(key)) settings.emplace_back(key, redisText(value));
    }
    store.Set(sprintf("%s_%s_stoped", code, b->sbdm), b->anzt_stopped.load());
  }
  if (deps.redis) deps.redis->setAll(settings, kNoExpiry);
  if (deps.tasks) StartSaveZscnl(*deps.tasks);
  return *this;
}

Bpq* GuoLu::GetBpq(const std::string& sbdm) const {
  for (const auto& b : bpqList)
    if (b && b->sbdm == sbdm) return b.get();
  return nullptr;
}

Bpq* GuoLu::GetBpqByFc40(uint8_t fc40) const {
  for (const auto& b : bpqList)
    if (b && b->fc40 == fc40) return b.get();
  return nullptr;
}

const std::string& GuoLu::ResHdrText(uint8_t fc) const {
  static const std::string none;
  size_t i = static_cast<size_t>(fc) - kFcFixRead;
  return isFixReadCode(fc) && i < fc40ResHdr.size() ? fc40ResHdr[i] : none;
}

Error GuoLu::DecodeFixRead(uint8_t fc, const uint8_t* res, size_t size, DatMap& out,
                           ErrTimesMap& errtimes, int maxTimes) {
  if (fc40ResItems.size() != fc40ResHdr.size()) {
    fc40ResItems.clear();
    for (const auto& h : fc40ResHdr) fc40ResItems.push_back(ResHdr::Parse(h));
    reportedHdr_.assign(fc40ResItems.size(), 0);
  }
  size_t i = static_cast<size_t>(fc) - kFcFixRead;
  static const ResHdr emptyHdr = ResHdr::Parse("");
  const bool known = isFixReadCode(fc) && i < fc40ResItems.size();
  const ResHdr& hdr = known ? fc40ResItems[i] : emptyHdr;
  Error err = DecodeDat(res, size, hdr, out, errtimes, maxTimes);
  if (err) {
    if (known && !reportedHdr_[i]) {
      reportedHdr_[i] = 1;
      std::string where = sprintf("%s res%02x", String(), fc);
      consolePrintln(where, err);
      LOGERR_PRINTLN(where, err);
    }
    return err;
  }
  // The values as the board sent them, before the correction formulas.
  if (!debugLog().discards())
    for (const auto& [key, value] : out) DLOG_PRINTLN("dat\t" + key, RedisValueText(value));
  CorrectDats(out, sjxzFormular ? *sjxzFormular : FormularMap{}, rdoDats);
  return {};
}

Error errNoSuchBpq(const std::string& sbdm) {
  return Error::make("无此设备:" + sbdm);
}

// ---- lookups ---------------------------------------------------------------------------

GuoLu* GetGuoLuByAddr(const BoilerList& boilers, uint8_t addr) {
  for (const auto& gl : boilers)
    if (gl->addr == addr) return gl.get();
  return nullptr;
}

GuoLu* GetGuoLuByCode(const BoilerList& boilers, const std::string& gldm) {
  for (const auto& gl : boilers)
    if (gl->code == gldm) return gl.get();
  return nullptr;
}

GuoLu* GetGuoLuByAddr(uint8_t addr) {
  return GetGuoLuByAddr(glList, addr);
}

GuoLu* GetGuoLuByCode(const std::string& gldm) {
  for (const auto& gl : glList)
    if (gl->code == gldm) return gl.get();
  return nullptr;
}

}  // namespace tovrik
