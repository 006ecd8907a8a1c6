// A boiler's configuration as loaded at start-up: `GlConfig` (code, bus address, reply
// headers and their parsed items, thermocouple keys, the inverters `Bpq`), the `bpqFc` entry
// parser, and `CorrectionFormulas`, the "formular" section the boilers share.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bus/frame.h"
#include "plant/reply_decoder.h"
#include "platform/ini.h"

namespace tovrik {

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

using BpqSlots = std::vector<std::unique_ptr<Bpq>>;

// Data key (lower case) -> correction formula, from the section "formular": one set for the
// whole plant, loaded once by the first boiler initialised and read by every fixed read.
class CorrectionFormulas {
 public:
  CorrectionFormulas() = default;
  // Already loaded with `formulas`; LoadOnce then changes nothing.
  explicit CorrectionFormulas(FormularMap formulas);
  CorrectionFormulas(const CorrectionFormulas&) = delete;
  CorrectionFormulas& operator=(const CorrectionFormulas&) = delete;

  // Loads the section "formular" of `ini` (blank values left out) unless already loaded.
  void LoadOnce(const IniFile& ini);
  bool Loaded() const { return loaded_.load(std::memory_order_acquire); }
  // The formulas; empty until loaded. Never changes once loaded.
  const FormularMap& Get() const;

 private:
  std::mutex loadMu_;
  std::atomic<bool> loaded_{false};
  FormularMap map_;
};

// What one boiler is, as its section "kzb:<addr>" describes it. Written by Load during
// start-up only; afterwards read by every task (the inverters' settings are their own).
class GlConfig {
 public:
  static constexpr int kSlots = kStatusWordSlots;  // one status bit each

  explicit GlConfig(uint8_t address) : addr_(address) {}

  // "l" + address unless set otherwise before start-up; prefix of the boiler's store keys.
  const std::string& code() const { return code_; }
  void SetCode(std::string code) { code_ = std::move(code); }
  uint8_t addr() const { return addr_; }
  const std::string& rdoDats() const { return rdoDats_; }  // thermocouple keys
  // 8 reply headers for 0x40..0x47; empty: not loaded.
  const std::vector<std::string>& fc40ResHdr() const { return fc40ResHdr_; }
  // The reply headers parsed once, entry i for function code 0x40 + i.
  const std::vector<ResHdr>& fc40ResItems() const { return fc40ResItems_; }
  // 8 slots, null when empty; empty: not loaded.
  const BpqSlots& bpqList() const { return bpqList_; }

  // Loads the section "kzb:<addr>": reply headers, thermocouple keys and inverters. Only what
  // is still unset is loaded, so a second call changes nothing.
  void Load(const IniFile& ini);

  Bpq* GetBpq(const std::string& sbdm) const;
  Bpq* GetBpqByFc40(uint8_t fc40) const;
  bool IsRdoDats(const std::string& datKey) const { return isRdoKey(rdoDats_, datKey); }
  // The reply header for a fixed-read code (0x40..0x47); empty text when not loaded.
  const std::string& ResHdrText(uint8_t fc) const;
  // Its parsed header; null for any other code or before loading.
  const ResHdr* ResItems(uint8_t fc) const;

 private:
  void loadBpqList(const IniFile& ini, const std::string& section);

  std::string code_;
  uint8_t addr_ = 0;
  std::string rdoDats_;
  std::vector<std::string> fc40ResHdr_;
  std::vector<ResHdr> fc40ResItems_;
  BpqSlots bpqList_;
};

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

}  // namespace tovrik
