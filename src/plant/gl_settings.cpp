// Inverter frequency settings and status: the replay of the control journal at start-up,
// the three setting operations, the status words and the flags derived from them, and the
// pending set-frequency changes that the polling cycle re-sends until a reply confirms them.
#include "plant/gl_settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "bus/tx485_requests.h"
#include "plant/gl_config.h"
#include "plant/plant_events.h"
#include "plant/redis_publish.h"
#include "plant/rtd.h"
#include "platform/csv.h"
#include "platform/logs.h"
#include "platform/os_error.h"

namespace tovrik {

const Error ErrNoLimitReg = Error::make("TxErr:未配置频率限值寄存器");
const Error ErrNoFc30 = Error::make("TxErr:未配置设定频率功能码");
const Error ErrNotJournalled = Error::make("控制记录未写入控制日志，重启后不会恢复");
const Error ErrBadPl = Error::make("频率值错误");

Error CheckBpqPl(PlSetting setting, int pl) {
  const int max = setting == PlSetting::kSxpl   ? kMaxUpperLimit
                  : setting == PlSetting::kXxpl ? kMaxLowerLimit
                                                : INT32_MAX;
  return pl < 0 || pl > max ? ErrBadPl : Error();
}

namespace {

// A pending change is sent at most this often.
constexpr auto kResendInterval = std::chrono::seconds(1);

// Journal actions.
constexpr const char* kActStart = "start";
constexpr const char* kActStop = "stop";

std::pair<uint8_t, bool> statusWord(const Rtd& store, const std::string& key) {
  auto v = store.Get(key);
  if (v) {
    if (const int32_t* i = std::get_if<int32_t>(&*v)) return {static_cast<uint8_t>(*i), true};
  }
  return {0, false};
}

}  // namespace

// ---- Journal replay ------------------------------------------------------------------------

std::set<std::string> GlSettings::InitLoadSettingDat(const std::string& filePl) {
  const std::string& code = config_.code();
  std::set<std::string> restored;
  // Without a configured journal there is nothing to restore and nowhere to create one.
  if (filePl.empty()) return restored;
  std::FILE* f = std::fopen(filePl.c_str(), "rb");
  if (!f) {
    int e = errno;
    if (e == ENOENT) {
      LOGERR_PRINTLN("初始化频率文件", filePl);
      // Append mode: never truncate a journal that appeared in the meantime.
      if (std::FILE* created = std::fopen(filePl.c_str(), "ab"))
        std::fclose(created);
      else
        LOGERR_PRINTLN(filePl, "读取文件错误：", errnoText(errno));
    } else {
      LOGERR_PRINTLN(filePl, "读取文件错误：", errnoText(e));
    }
    return restored;
  }
  std::string text;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  const bool failed = std::ferror(f);
  const int e = errno;
  std::fclose(f);
  if (failed) {
    LOGERR_PRINTLN(filePl, "读取文件错误：", errnoText(e));
    return restored;
  }

  CsvReader reader(text);
  while (auto rec = reader.next()) {
    if (rec->err) {
      DLOG_PRINTLN(filePl, rec->err);
      continue;
    }
    const auto& f4 = rec->fields;
    if (f4.size() < 4 || f4[1] != code) continue;
    Bpq* b = config_.GetBpq(f4[2]);
    if (!b) continue;
    const std::string& act = f4[3];
    if (act == kActStop) {
      b->anzt_stopped = true;
    } else if (act == kActStart) {
      b->anzt_stopped = false;
    } else if (act == "sdpl" || act == "sxpl" || act == "xxpl") {
      if (f4.size() < 5) continue;
      auto v = parseInt32(f4[4]);
      if (!v) continue;
      const PlSetting kind = act == "sdpl"   ? PlSetting::kSdpl
                             : act == "sxpl" ? PlSetting::kSxpl
                                             : PlSetting::kXxpl;
      // A value no setting can take (written by an older version, or by hand) would go out
      // on the wire as another value: it is skipped and told, as a command with it would be
      // refused.
      if (Error bad = CheckBpqPl(kind, *v)) {
        LOGERR_PRINTLN("控制日志记录已跳过:", sprintf("%s:%d", filePl, rec->line), bad);
        continue;
      }
      std::atomic<int>& setting = kind == PlSetting::kSdpl   ? b->sdpl
                                  : kind == PlSetting::kSxpl ? b->sxpl
                                                             : b->xxpl;
      // A set frequency above the limit, journalled by an older version, is what the board
      // was sent: the limit.
      setting = kind == PlSetting::kSdpl ? SentSdpl(*v) : *v;
      restored.insert(code + "_" + b->sbdm + "_" + act);
    }
  }
  return restored;
}

// ---- Settings ------------------------------------------------------------------------------

Error GlSettings::journalSetting(const std::string& sbdm, const char* action, int pl,
                                 Error outcome) {
  if (!deps_.journal) return outcome;
  // Journalled whatever the bus said: the value is the operator's intent, and it stays in
  // the inverter, the store and Redis.
  Error journalled = deps_.journal(config_.code(), sbdm, {action, std::to_string(pl)});
  return Error::join(outcome, journalled ? ErrNotJournalled : Error());
}

Error errNoSuchBpq(const std::string& sbdm) {
  return Error::make("无此设备:" + sbdm);
}

int SentSdpl(int pl) {
  return std::min(pl, kMaxSetFrequency);
}

Error GlSettings::SetBpqSdpl(const std::string& sbdm, int asked) {
  const std::string& code = config_.code();
  const uint8_t addr = config_.addr();
  Bpq* b = config_.GetBpq(sbdm);
  if (!b) return journalSetting(sbdm, "sdpl", asked, errNoSuchBpq(sbdm));
  // Refused before anything changes: nothing is sent or journalled.
  if (Error bad = CheckBpqPl(PlSetting::kSdpl, asked)) return bad;
  // The board takes no more than the limit: what is kept everywhere is what it is sent.
  const int pl = SentSdpl(asked);
  std::lock_guard order(b->settingOrder);
  auto apply = [&]() -> Error {
    b->sdpl = pl;
    const std::string key = sprintf("%s_%s_sdpl", code, sbdm);
    deps_.store->Set(key, int32_t{pl});
    deps_.redis->set(key, redisText(pl), kNoExpiry);
    const bool running = b->yxztw_running;
    deps_.txLog->Println("sdpl", key, running, !b->anzt_stopped.load());
    // Without its own code the request would go out as function 0x00, and a pending change
    // would be re-sent that way for ever in place of the limit reads.
    if (b->fc30 == 0) return ErrNoFc30;
    if (running) {
      auto s = std::make_shared<Sdpl>();
      s->gl_addr = addr;
      s->bpq_sbdm = sbdm;
      s->bpq_fc = b->fc30;
      s->mbpl = pl;
      s->chg_time = deps_.now();
      deps_.changed->Store(key, std::move(s));
    }
    return TxFc30(*deps_.link, *deps_.txLog, addr, b->fc30, pl);
  };
  return journalSetting(sbdm, "sdpl", pl, apply());
}

Error GlSettings::SetBpqLimit(const std::string& sbdm, int pl, bool upper) {
  const std::string& code = config_.code();
  const uint8_t addr = config_.addr();
  const char* action = upper ? "sxpl" : "xxpl";
  Bpq* b = config_.GetBpq(sbdm);
  if (!b) return journalSetting(sbdm, action, pl, errNoSuchBpq(sbdm));
  if (Error bad = CheckBpqPl(upper ? PlSetting::kSxpl : PlSetting::kXxpl, pl)) return bad;
  std::lock_guard order(b->settingOrder);
  auto apply = [&]() -> Error {
    (upper ? b->sxpl : b->xxpl) = pl;
    const std::string key = code + "_" + sbdm + "_" + action;
    deps_.store->Set(key, int32_t{pl});
    deps_.redis->set(key, redisText(pl), kNoExpiry);
    const std::vector<uint8_t>& reg = upper ? b->fc56Sxpl : b->fc56Xxpl;
    if (reg.size() < 2) return ErrNoLimitReg;
    return TxFc60(*deps_.link, addr, reg[0], reg[1], limitRegisterByte(pl));
  };
  return journalSetting(sbdm, action, pl, apply());
}

// ---- Status words --------------------------------------------------------------------------

std::pair<uint8_t, bool> GlSettings::GetBpqYxztw() const {
  return statusWord(*deps_.store, sprintf("l%d_yx_ztw", config_.addr()));
}

std::pair<uint8_t, bool> GlSettings::GetBpqBjztw() const {
  return statusWord(*deps_.store, sprintf("l%d_bj_ztw", config_.addr()));
}

void GlSettings::ParseStopWarnFlag() {
  const std::string& code = config_.code();
  const BpqSlots& bpqList = config_.bpqList();
  auto [yx, haveYx] = GetBpqYxztw();
  if (!haveYx) return;
  const uint8_t bj = GetBpqBjztw().first;
  KeyValues out;
  for (size_t slot = 0; slot < bpqList.size(); ++slot) {
    Bpq* b = bpqList[slot].get();
    if (!b) continue;  // an empty slot still owns its bit
    const uint8_t mask = slotBit(static_cast<int>(slot));
    const bool running = (yx & mask) != 0;
    const bool warning = (bj & mask) != 0;
    b->yxztw_running = running;
    b->yxztw_warnning = warning;
    if (deps_.alarms) deps_.alarms->InverterWarning(code, b->sbdm, warning, deps_.now());
    const std::pair<std::string, bool> flags[] = {
        {sprintf("%s_%s_stoped", code, b->sbdm), !running},
        {sprintf("%s_%s_runing", code, b->sbdm), running},
        {sprintf("%s_%s_warning", code, b->sbdm), warning},
    };
    for (const auto& [key, value] : flags) {
      deps_.store->Set(key, value);
      out.emplace_back(key, redisText(value));
    }
  }
  deps_.redis->setAll(out, kStatusKeyTtl);
}

// ---- Pending changes -----------------------------------------------------------------------

void ChangedPlMap::Store(const std::string& key, std::shared_ptr<Sdpl> sdpl) {
  std::lock_guard g(mu_);
  m_[key] = std::move(sdpl);
}

std::shared_ptr<Sdpl> ChangedPlMap::Load(const std::string& key) const {
  std::lock_guard g(mu_);
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : it->second;
}

bool ChangedPlMap::CompareAndDelete(const std::string& key, const std::shared_ptr<Sdpl>& sdpl) {
  std::lock_guard g(mu_);
  auto it = m_.find(key);
  if (it == m_.end() || it->second != sdpl) return false;
  m_.erase(it);
  return true;
}

void ChangedPlMap::Range(
    const std::function<void(const std::string&, const std::shared_ptr<Sdpl>&)>& fn) const {
  std::vector<std::pair<std::string, std::shared_ptr<Sdpl>>> snapshot;
  {
    std::lock_guard g(mu_);
    snapshot.assign(m_.begin(), m_.end());
  }
  for (const auto& [k, v] : snapshot) fn(k, v);
}

size_t ChangedPlMap::Size() const {
  std::lock_guard g(mu_);
  return m_.size();
}

void ChangedPlMap::Clear() {
  std::lock_guard g(mu_);
  m_.clear();
}

void ConfirmChangedPl(ChangedPlMap& changed, const DatMap* dats) {
  if (!dats || dats->empty()) return;
  changed.Range([&](const std::string& key, const std::shared_ptr<Sdpl>& s) {
    auto it = dats->find(sprintf("l%d_%s_pl", s->gl_addr, s->bpq_sbdm));
    if (it == dats->end()) return;
    const int32_t* v = std::get_if<int32_t>(&it->second);
    if (v && *v == s->mbpl) changed.CompareAndDelete(key, s);
  });
}

bool GlSettings::ResendChangedPl() {
  const uint8_t addr = config_.addr();
  std::shared_ptr<Sdpl> pick;
  std::string pickKey;
  WallTime pickTime{};
  deps_.changed->Range([&](const std::string& key, const std::shared_ptr<Sdpl>& s) {
    if (s->gl_addr != addr) return;
    WallTime t = s->last_tx_time.load();
    if (!pick || t < pickTime) {
      pick = s;
      pickKey = key;
      pickTime = t;
    }
  });
  if (!pick) return false;
  const WallTime now = deps_.now();
  // A send time in the future means the wall clock was set back: send rather than wait
  // for the clock to catch up.
  if (now - pickTime <= kResendInterval && now >= pickTime) return false;

  // A spare turn of the polling: a command waiting for the bus goes first, and the step
  // is spent.
  std::unique_ptr<Link> turn = deps_.pollLink->spareTurn();
  if (!turn) return true;
  // In the inverter's setting order: a setting made meanwhile has replaced this change and
  // sent its own value, which an older value must not follow onto the wire. A setting under
  // way is not waited for: it may itself be waiting for the bus this turn holds, and it
  // sends its own value anyway.
  Bpq* b = config_.GetBpq(pick->bpq_sbdm);
  std::unique_lock<std::mutex> order;
  if (b) {
    order = std::unique_lock(b->settingOrder, std::try_to_lock);
    if (!order.owns_lock()) return true;
  }
  if (deps_.changed->Load(pickKey) != pick) return false;
  pick->last_tx_time = now;
  (void)TxFc30(*turn, *deps_.txLog, pick->gl_addr, pick->bpq_fc, pick->mbpl);
  return true;
}

}  // namespace tovrik
