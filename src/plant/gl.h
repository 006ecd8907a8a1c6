// Boilers: `GuoLu`, one control board on the bus, composed of its parts — configuration
// (gl_config.h), polling state (gl_poll_state.h), energy accumulator (gl_energy.h), settings
// and journal (gl_settings.h), start/stop (gl_startstop.h) — with the operations the plant's
// engineers know by name; the lookups in a boiler list (`BoilerList`, glList of the
// composition root). A boiler
// reaches the bus, the store, Redis and the clock only through the GlDeps it is built with.
#pragma once

#include <cstdint>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "plant/gl_config.h"
#include "plant/gl_deps.h"
#include "plant/gl_energy.h"
#include "plant/gl_poll_state.h"
#include "plant/gl_settings.h"
#include "plant/gl_startstop.h"
#include "plant/reply_decoder.h"
#include "platform/ini.h"

namespace tovrik {

class GuoLu {
 public:
  static constexpr int kSlots = GlConfig::kSlots;  // one status bit each

  GlDeps deps;

  explicit GuoLu(uint8_t address, GlDeps d = {})
      : deps(std::move(d)),
        config_(address),
        energy_(config_, deps),
        settings_(config_, deps),
        startStop_(config_, deps, settings_) {}
  GuoLu(const GuoLu&) = delete;
  GuoLu& operator=(const GuoLu&) = delete;

  // Its parts.
  GlConfig& config() { return config_; }
  const GlConfig& config() const { return config_; }
  GlPollState& poll() { return poll_; }
  const GlPollState& poll() const { return poll_; }
  EnergyAccumulator& energy() { return energy_; }
  const EnergyAccumulator& energy() const { return energy_; }
  const StartStopControl& startStop() const { return startStop_; }

  // What the other modules read of its configuration.
  const std::string& code() const { return config_.code(); }
  uint8_t addr() const { return config_.addr(); }
  const BpqSlots& bpqList() const { return config_.bpqList(); }

  // Start-up of one boiler: code, energy total, configuration, limit-read list, replayed
  // settings (published into the store), and the energy saver task on deps.tasks. Reads
  // `ini`.
  GuoLu& Init(const IniFile& ini);

  // Loads the per-boiler section "kzb:<addr>" and, once per process (deps.formulas), the
  // "formular" section. Only what is still unset is loaded, so a second call changes nothing.
  void InitLoadMetaConfig(const IniFile& ini);

  std::string String() const { return code(); }
  Bpq* GetBpq(const std::string& sbdm) const { return config_.GetBpq(sbdm); }
  Bpq* GetBpqByFc40(uint8_t fc40) const { return config_.GetBpqByFc40(fc40); }
  bool IsRdoDats(const std::string& datKey) const { return config_.IsRdoDats(datKey); }

  // The reply header for a fixed-read code (0x40..0x47); empty text when not loaded.
  const std::string& ResHdrText(uint8_t fc) const { return config_.ResHdrText(fc); }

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
  // (the shared formulas, thermocouple keys). A header that does not suit the reply is
  // reported once per header on the console and in the error log; the error is returned
  // every time and the map is then empty, so the caller skips the reply and the store stays
  // as it was.
  Error DecodeFixRead(uint8_t fc, const uint8_t* res, size_t size, DatMap& out,
                      ErrTimesMap& errtimes, int maxTimes);

  // Output energy: the heat output integrated into the boiler's total, its file of totals
  // and its saver task (the energy part). Other tasks read the total through ZscnlNow.
  using ZscnlReading = tovrik::ZscnlReading;
  ZscnlReading ZscnlNow() const { return energy_.Now(); }
  // The energy file: the data directory joined with code + "-zscnl.csv".
  std::string ZscnlFile() const { return energy_.File(); }
  // One integration step. The flow and the two temperatures are read from the store (they
  // may come from different fixed-read codes), so the polling cycle calls it after the
  // decoded values of its 0x41/0x45 read are stored. Publishes power and total to the store
  // and Redis, adds the step to "xt_zsc_nl_kj"; returns the step's energy in kJ.
  int64_t Calc_zsc_nl() { return energy_.Step(*deps.store, deps.redis, deps.now); }
  int64_t Calc_zsc_nl(Rtd& store, Publisher* redis, const NowFn& now) {
    return energy_.Step(store, redis, now);
  }
  // Loads the largest total of the energy file, moves the time base to now and appends the
  // start-up record.
  void InitLoadZscnl(const NowFn& now = systemNow) { energy_.Load(now); }
  // The saver task: its start line, then a periodic record every `period` (the first one
  // period after the start) until `stop` is requested, and a last record then; a default
  // token never stops.
  void SaveZscnl(std::chrono::milliseconds period = kSaveZscnlPeriod, std::stop_token stop = {}) {
    energy_.Save(period, std::move(stop), {});
  }
  // Runs SaveZscnl as the task "SaveZscnl:" + code of `tasks`, which must stop it before
  // this boiler goes; returns once the task has printed its start line.
  void StartSaveZscnl(TaskTable& tasks, std::chrono::milliseconds period = kSaveZscnlPeriod) {
    energy_.StartSaver(tasks, period);
  }

  // Inverter control: settings, status words, pending set-frequency changes, start/stop.
  // Bus commands go out from the caller's task.
  // Replays the control journal (deps.filePl, or `filePl`) into the inverters. Returns
  // the keys ("l1_p1_sdpl", …) of the settings it set: only those are known values.
  std::set<std::string> InitLoadSettingDat();
  std::set<std::string> InitLoadSettingDat(const std::string& filePl) {
    return settings_.InitLoadSettingDat(filePl);
  }
  // A value above 5000 is sent as 5000 and kept as 5000 in the inverter, the store, Redis,
  // the pending change and the journal (see SentSdpl).
  Error SetBpqSdpl(const std::string& sbdm, int pl) { return settings_.SetBpqSdpl(sbdm, pl); }
  Error SetBpqSxpl(const std::string& sbdm, int pl);
  Error SetBpqXxpl(const std::string& sbdm, int pl) {
    return settings_.SetBpqLimit(sbdm, pl, false);
  }
  // Run-status / alarm word from the store: its low 8 bits and true, or 0 and false.
  std::pair<uint8_t, bool> GetBpqYxztw() const { return settings_.GetBpqYxztw(); }
  std::pair<uint8_t, bool> GetBpqBjztw() const { return settings_.GetBpqBjztw(); }
  // Evaluates both status words into the inverters' flags and their keys; the polling
  // cycle calls it after every 0x43/0x47 fixed read, good or bad.
  GuoLu& ParseStopWarnFlag() {
    settings_.ParseStopWarnFlag();
    return *this;
  }
  // The re-send step of this boiler's pending changes: true when it sent one, or when one
  // was due but an operator's command or a setting of that inverter had the bus or the
  // inverter; the rest of the command step is then skipped.
  bool ResendChangedPl() { return settings_.ResendChangedPl(); }
  Error StartDev(const std::string& sbdm) { return startStop_.StartDev(sbdm); }
  Error StopDev(const std::string& sbdm) { return startStop_.StopDev(sbdm); }
  // Appends a control journal record of inverter `sbdm` (`infos`: the action, and for a
  // setting its value) through deps.journal; nothing without one.
  Error Journal(const std::string& sbdm, const std::vector<std::string>& infos) const {
    return deps.journal ? deps.journal(code(), sbdm, infos) : Error();
  }

 private:
  // The formulas this boiler corrects with: the plant's, or its own.
  CorrectionFormulas& formulas() { return deps.formulas ? *deps.formulas : ownFormulas_; }

  GlConfig config_;
  GlPollState poll_;
  EnergyAccumulator energy_;
  GlSettings settings_;
  StartStopControl startStop_;
  CorrectionFormulas ownFormulas_;
};

// The first boiler of `boilers` with that address or code; null when none has it.
GuoLu* GetGuoLuByAddr(const BoilerList& boilers, uint8_t addr);
GuoLu* GetGuoLuByCode(const BoilerList& boilers, const std::string& gldm);

}  // namespace tovrik
