// Boilers and their inverters as configured: `GuoLu` (one control board on the bus) and
// `Bpq` (one inverter it drives), the global list `glList`, the per-boiler configuration
// sections, the shared correction formulas and the lookups the other modules use. A boiler
// reaches the bus, the store, Redis and the clock only through the GlDeps it is built with.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frame.h"
#include "platform/error.h"
#include "platform/ini.h"
#include "platform/timefmt.h"
#include "reply_decoder.h"

namespace tovrik {

class Link;
class PlantAlarms;
class MyFileLog;
class Publisher;
class Rtd;
class GuoLu;
class TaskTable;
class ChangedPlMap;
class Historian;

using BoilerList = std::vector<std::unique_ptr<GuoLu>>;

// What a boiler reaches outside itself through. The master wires in the process's link,
// store, Redis publisher, pending changes, transmission log, control journal, boiler list and
// task table (processDeps); tests wire their own. A boiler built without them can load its
// configuration and answer lookups, nothing more; without a task table it runs no saver.
struct GlDeps {
  Link* link = nullptr;      // operators' commands
  Link* pollLink = nullptr;  // the polling cycle's exchanges (the same bus, its own turns)
  Rtd* store = nullptr;
  Publisher* redis = nullptr;
  ChangedPlMap* changed = nullptr;  // pending set-frequency changes of all boilers
  MyFileLog* txLog = nullptr;
  // Appends one control journal record (boiler code, device code, action and value); the
  // setting operations call it in their turn, so it sees them in the order the wire does.
  std::function<Error(const std::string&, const std::string&, const std::vector<std::string>&)>
      journal = nullptr;
  NowFn now = systemNow;                // wall clock: limit-read period, resends, energy
  const BoilerList* boilers = nullptr;  // where a fixed read finds the boiler it answers
  TaskTable* tasks = nullptr;           // where Init starts the energy saver
  PlantAlarms* alarms = nullptr;        // told of limits, lost boards and inverter alarms
  Historian* history = nullptr;         // where good fixed reads leave their samples; optional
};

// The historian's series of a boiler's energy total in kJ: its code + this.
inline constexpr const char* kZscnlKjSuffix = "_zsc_nl_kj";

// Output energy: the saver task appends the boiler's total this often.
inline constexpr std::chrono::seconds kSaveZscnlPeriod{60};

// One inverter. The configuration fields are written once during start-up and only read
// afterwards; the settings and flags are changed by several tasks and so are atomic.
struct Bpq {
  int id = 0;                     // slot in bpqList; selects its status bit
  std::string sbdm;               // device code, unique within the boiler
  std::string mc;                 // what it drives ("循环泵"), from bpqMc; empty: unnamed
  uint8_t fc40 = 0;               // fixed-read code carrying its set frequency, 0: none
  uint8_t fc30 = 0;               // set-frequency command code, 0: none
  bool fc56 = false;              // at least one limit-read code configured
  std::vector<uint8_t> fc56Sxpl;  // upper-limit read: function byte, register; or empty
  std::vector<uint8_t> fc56Xxpl;  // lower-limit read, same layout
  std::atomic<bool> anzt_stopped{false};
  std::atomic<int> sxpl{0};  // upper frequency limit, 0.01 Hz
  std::atomic<int> xxpl{0};  // lower frequency limit, 0.01 Hz
  std::atomic<int> sdpl{0};  // set frequency, 0.01 Hz
  std::atomic<bool> yxztw_running{false};
  std::atomic<bool> yxztw_warnning{false};
  // One setting of this inverter at a time, from its value through its exchange to its
  // journal record, so the store, Redis, the wire and the journal all see concurrent
  // settings in one order. The re-send of a pending change holds it too, but never waits
  // for it: a setting under way sends its own value.
  std::mutex settingOrder;

  // Its bit in the board's run-status and alarm words.
  uint8_t statusBit() const { return slotBit(id); }
};

// Device code -> time, for the start/stop rate limit of the inverters. The test and the
// record happen under one lock, so two tasks cannot both pass for the same device.
class TimeByCode {
 public:
  std::optional<WallTime> get(const std::string& code) const;
  void set(const std::string& code, WallTime t);
  // Records `now` and returns true when `code` has no time yet, its time is at least
  // `minGap` before `now`, or its time lies after `now` (the clock was set back); otherwise
  // changes nothing and returns false.
  bool tryRecord(const std::string& code, WallTime now, WallClock::duration minGap);

 private:
  mutable std::mutex mu_;
  std::map<std::string, WallTime> times_;
};

class GuoLu {
 public:
  static constexpr int kSlots = kStatusWordSlots;  // one status bit each

  std::string code;                           // "l" + address; prefix of its store keys
  uint8_t addr = 0;                           // bus address of the control board
  std::string rdoDats;                        // thermocouple keys (a substring test)
  std::vector<std::string> fc40ResHdr;        // 8 reply headers for 0x40..0x47; empty: not loaded
  std::vector<std::unique_ptr<Bpq>> bpqList;  // 8 slots, null when empty; empty: not loaded
  uint8_t bpqQtztw = 0;                       // kept for the record layout; nothing uses it
  int tx50CmdIdx = 0;
  WallTime tx50CmdLastTime{};
  std::optional<std::vector<std::string>> tx50CmdLst;
  std::map<std::string, WallTime> tx50CmdErr;
  int jsqFc40 = 0;
  int txErrTimes = 0;
  std::vector<bool> tx50CmdOk;
  TimeByCode bpqStartStopCache;
  double zsc_nl_kj = 0;  // accumulated output energy, kJ
  WallTime zsc_nl_time{};

  // The reply headers parsed once, entry i for function code 0x40 + i.
  std::vector<ResHdr> fc40ResItems;

  // What other tasks (the metrics) read of the polling state: whether the board answers (it
  // has, and not more than txErrMaxTimes fixed reads in a row have failed since), and when
  // each fixed-read code, entry i for 0x40 + i, last had a good reply (unix ms, 0: never).
  std::atomic<bool> boardUp{false};
  std::array<std::atomic<int64_t>, kFixReadCodes> fc40GoodAtMs{};

  GlDeps deps;

  explicit GuoLu(uint8_t address, GlDeps d = {}) : addr(address), deps(std::move(d)) {}
  GuoLu(const GuoLu&) = delete;
  GuoLu& operator=(const GuoLu&) = delete;

  // Start-up of one boiler: code, energy total, configuration, limit-read list, replayed
  // settings (published into the store), and the energy saver task on deps.tasks. Reads
  // `ini`.
  GuoLu& Init(const IniFile& ini);

  // Loads the per-boiler section "kzb:<addr>" and, once per process, the "formular"
  // section. Only what is still unset is loaded, so a second call changes nothing.
  void InitLoadMetaConfig(const IniFile& ini);

  std::string String() const { return code; }
  Bpq* GetBpq(const std::string& sbdm) const;
  Bpq* GetBpqByFc40(uint8_t fc40) const;
  bool IsRdoDats(const std::string& datKey) const { return isRdoKey(rdoDats, datKey); }

  // The reply header for a fixed-read code (0x40..0x47); empty text when not loaded.
  const std::string& ResHdrText(uint8_t fc) const;

  // Polling cycle: the fixed-read step and the command step of this boiler, run by the
  // master's task only.
  GuoLu& DoTx_NextFc40();
  GuoLu& DoTx_NextFc51();
  // After too many failed fixed reads in a row: "-X-" in the store (not in Redis) under
  // every key the reply header of `fc` decodes, except the status words ("_ztw"), read back
  // as numbers.
  void MarkFc40Disconnected(uint8_t fc);
  // Hands the numeric values of a good fixed read of `fc` to deps.history, with the
  // inverters' settings once a cycle (at the first code) and the energy total after an
  // energy read. Text values (markers) are not samples.
  void RecordHistory(uint8_t fc, const DatMap& dats);

  // Decodes a fixed-read reply with the parsed header of `fc` and runs the correction step
  // (sjxzFormular, thermocouple keys). A header that does not suit the reply is reported
  // once per header on the console and in the error log; the error is returned every time
  // and the map is then empty, so the caller skips the reply and the store stays as it was.
  Error DecodeFixRead(uint8_t fc, const uint8_t* res, size_t size, DatMap& out,
                      ErrTimesMap& errtimes, int maxTimes);

  // Output energy: the heat output integrated into zsc_nl_kj, the boiler's file of totals
  // and its saver task. zsc_nl_kj, zsc_nl_time and the global xt_zsc_nl are shared with the
  // saver tasks and change only under one lock; other tasks read them through ZscnlNow.
  struct ZscnlReading {
    WallTime time;   // zsc_nl_time
    double kj = 0;   // zsc_nl_kj
    int64_t xt = 0;  // xt_zsc_nl
  };
  ZscnlReading ZscnlNow() const;
  // The energy file: the data directory joined with code + "-zscnl.csv".
  std::string ZscnlFile() const;
  // One integration step. The flow and the two temperatures are read from the store (they
  // may come from different fixed-read codes), so the polling cycle calls it after the
  // decoded values of its 0x41/0x45 read are stored. Publishes power and total to the store
  // and Redis, adds the step to "xt_zsc_nl_kj"; returns the step's energy in kJ.
  int64_t Calc_zsc_nl();  // with deps
  int64_t Calc_zsc_nl(Rtd& store, Publisher* redis, const NowFn& now);
  // Loads the largest total of the energy file, moves the time base to now and appends the
  // start-up record.
  void InitLoadZscnl(const NowFn& now = systemNow);
  // The saver task: its start line, then a periodic record every `period` (the first one
  // period after the start) until `stop` is requested, and a last record then; a default
  // token never stops.
  void SaveZscnl(std::chrono::milliseconds period = kSaveZscnlPeriod, std::stop_token stop = {});
  // Runs SaveZscnl as the task "SaveZscnl:" + code of `tasks`, which must stop it before
  // this boiler goes; returns once the task has printed its start line.
  void StartSaveZscnl(TaskTable& tasks, std::chrono::milliseconds period = kSaveZscnlPeriod);

  // Inverter control: settings, status words, pending set-frequency changes, start/stop.
  // Bus commands go out from the caller's task.
  // Replays the control journal (appCfg.file_pl, or `filePl`) into the inverters. Returns
  // the keys ("l1_p1_sdpl", …) of the settings it set: only those are known values.
  std::set<std::string> InitLoadSettingDat();
  std::set<std::string> InitLoadSettingDat(const std::string& filePl);
  // A value above 5000 is sent as 5000 and kept as 5000 in the inverter, the store, Redis,
  // the pending change and the journal (see SentSdpl).
  Error SetBpqSdpl(const std::string& sbdm, int pl);
  Error SetBpqSxpl(const std::string& sbdm, int pl);
  Error SetBpqXxpl(const std::string& sbdm, int pl);
  // Run-status / alarm word from the store: its low 8 bits and true, or 0 and false.
  std::pair<uint8_t, bool> GetBpqYxztw() const;
  std::pair<uint8_t, bool> GetBpqBjztw() const;
  // Evaluates both status words into the inverters' flags and their keys; the polling
  // cycle calls it after every 0x43/0x47 fixed read, good or bad.
  GuoLu& ParseStopWarnFlag();
  // The re-send step of this boiler's pending changes: true when it sent one, or when one
  // was due but an operator's command or a setting of that inverter had the bus or the
  // inverter; the rest of the command step is then skipped.
  bool ResendChangedPl();
  Error StartDev(const std::string& sbdm);
  Error StopDev(const std::string& sbdm);

 private:
  // Appends the journal record of a setting (action, value) and gives the operation's
  // outcome: its own failure, ErrNotJournalled when the record was not written, or both
  // joined (the operation's first).
  Error journalSetting(const std::string& sbdm, const char* action, int pl, Error outcome);
  // SetBpqSxpl and SetBpqXxpl.
  Error setLimit(const std::string& sbdm, int pl, bool upper);

  std::vector<uint8_t> reportedHdr_;  // per fc40ResItems entry: its error was reported
  void saveZscnl(std::chrono::milliseconds period, std::stop_token stop,
                 const std::function<void()>& started);
};

// All boilers, in the order of the master's start-up argument. Filled once by the master
// at start-up; records live for the whole process.
extern BoilerList glList;

// Output energy: the plant-wide total in kJ as Redis last returned it ("xt_zsc_nl_kj"); 0
// until the first step and after a failed increment. Guarded by the energy lock.
extern int64_t xt_zsc_nl;

// Data key (lower case) -> correction formula, from the section "formular". Unset until
// the first boiler is initialised.
extern std::optional<FormularMap> sjxzFormular;

// ---- Inverter control: pending set-frequency changes --------------------------------------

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
// visited and pruned by the polling task.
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
extern ChangedPlMap changed_pl;

// The confirmation pass over every pending change, with the decoded values of the fixed
// read just made (nullptr after a failed read: nothing is confirmed).
void ConfirmChangedPl(ChangedPlMap& changed, const DatMap* dats);

// Refusals of the inverter operations.
extern const Error ErrStartStopTooOften;  // "启停过于频繁，请稍后再试"
extern const Error ErrStopWithNoYxzt;     // "TxErr:stopWithNoYxzt"
extern const Error ErrNoLimitReg;         // the limit's register is not configured
extern const Error ErrNoFc30;             // the set-frequency code is not configured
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

// The first boiler of glList (or of `boilers`) with that address or code.
GuoLu* GetGuoLuByAddr(uint8_t addr);
GuoLu* GetGuoLuByCode(const std::string& gldm);
GuoLu* GetGuoLuByAddr(const BoilerList& boilers, uint8_t addr);
GuoLu* GetGuoLuByCode(const BoilerList& boilers, const std::string& gldm);

// One inverter entry of `bpqFc`, as the pattern reads it; nullopt when it does not match.
struct BpqFcEntry {
  std::string sbdm;
  uint8_t fc40 = 0, fc30 = 0;
  bool fc56 = false;
  std::vector<uint8_t> fc56Sxpl, fc56Xxpl;
};
std::optional<BpqFcEntry> ParseBpqFcEntry(const std::string& entry);
// `bpqFc` split into trimmed entries: commas separate, "\," is a comma inside an entry,
// empty entries keep their place, a final comma with nothing after it adds nothing.
std::vector<std::string> SplitBpqFc(const std::string& value);
// The entries of a `bpqFc` value that a boiler passes over, one text each, as
// "第0项格式错误，已忽略:zz:qq" (no match) or "第8项超过8台变频器，已忽略:…" (a ninth entry).
std::vector<std::string> BpqFcDoubts(const std::string& value);

// Polling cycle: the start-up latch. The master fills glList and then marks it ready; every
// other task waits for that before it reads glList. The wait ends early, with false, when
// `stop` is requested.
void markGlListReady();
bool glListReady();
bool waitGlListReady(std::stop_token stop = {});

}  // namespace tovrik
