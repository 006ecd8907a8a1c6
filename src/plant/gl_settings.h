// Inverter settings of one boiler (`GlSettings`): the control journal's replay and records,
// the three setting operations, the status words and the flags derived from them, and the
// pending set-frequency changes (`ChangedPlMap`) the polling cycle re-sends until confirmed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "bus/frame.h"
#include "plant/gl_deps.h"
#include "plant/reply_decoder.h"
#include "platform/error.h"
#include "platform/timefmt.h"

namespace tovrik {

class GlConfig;

// One pending set-frequency change. Created complete before it is stored; afterwards only
// the polling task changes it (last_tx_time).
struct Sdpl {
  uint8_t gl_addr = 0;
  std::string bpq_sbdm;
  uint8_t bpq_fc = 0;  // the inverter's fc30 when the change was requested
  int32_t mbpl = 0;    // target set frequency
  WallTime chg_time{};
  std::atomic<WallTime> last_tx_time{WallTime{}};  // zero until the re-send step sends it
};

// Key "<code>_<sbdm>_sdpl" -> the inverter's pending change; written by request tasks,
// visited and pruned by the polling task. One for all boilers, owned by whoever builds them.
class ChangedPlMap {
 public:
  void Store(const std::string& key, std::shared_ptr<Sdpl> sdpl);
  std::shared_ptr<Sdpl> Load(const std::string& key) const;
  // Removes the entry only while it is still `sdpl`, so a newer change stored meanwhile
  // survives the confirmation of an older one.
  bool CompareAndDelete(const std::string& key, const std::shared_ptr<Sdpl>& sdpl);
  // Calls `fn` for the entries present when the visit starts, without holding the lock.
  void Range(const std::function<void(const std::string&, const std::shared_ptr<Sdpl>&)>& fn) const;
  size_t Size() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Sdpl>> m_;
};

// The confirmation pass over every pending change, with the decoded values of the fixed
// read just made (nullptr after a failed read: nothing is confirmed).
void ConfirmChangedPl(ChangedPlMap& changed, const DatMap* dats);

// Refusals of the setting operations.
extern const Error ErrNoLimitReg;  // the limit's register is not configured
extern const Error ErrNoFc30;      // the set-frequency code is not configured
// The setting was made but its journal record could not be written: the next start's replay
// will not restore it.
extern const Error ErrNotJournalled;
// "频率值错误": a value no setting can take — negative, or a limit whose one-byte register
// would wrap and read back as another value. The setting operations refuse it before they
// change or send anything. (A set frequency above 5000 is taken and travels as 5000.)
extern const Error ErrBadPl;
// The set frequency a board is sent for `pl`: at most kMaxSetFrequency (5000).
int SentSdpl(int pl);
// The reply's last line when a set frequency was limited.
inline constexpr const char* kSdplLimitedText = "频率已限制为5000";
static_assert(kMaxSetFrequency == 5000, "kSdplLimitedText names the limit");
enum class PlSetting { kSdpl, kSxpl, kXxpl };
// The one range check of the three settings, whichever way a value arrives.
Error CheckBpqPl(PlSetting setting, int pl);
// "无此设备:" followed by the requested code.
Error errNoSuchBpq(const std::string& sbdm);

// The settings side of one boiler, on its configuration and dependencies. Bus commands go
// out from the caller's task. The operations are GuoLu's (see there).
class GlSettings {
 public:
  GlSettings(const GlConfig& config, const GlDeps& deps) : config_(config), deps_(deps) {}
  GlSettings(const GlSettings&) = delete;
  GlSettings& operator=(const GlSettings&) = delete;

  std::set<std::string> InitLoadSettingDat(const std::string& filePl);
  Error SetBpqSdpl(const std::string& sbdm, int pl);
  Error SetBpqLimit(const std::string& sbdm, int pl, bool upper);
  std::pair<uint8_t, bool> GetBpqYxztw() const;
  std::pair<uint8_t, bool> GetBpqBjztw() const;
  void ParseStopWarnFlag();
  bool ResendChangedPl();

 private:
  // Appends the journal record of a setting (action, value) and gives the operation's
  // outcome: its own failure, ErrNotJournalled when the record was not written, or both
  // joined (the operation's first).
  Error journalSetting(const std::string& sbdm, const char* action, int pl, Error outcome);

  const GlConfig& config_;
  const GlDeps& deps_;
};

}  // namespace tovrik
