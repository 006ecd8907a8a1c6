// A boiler's configuration: the section "kzb:<addr>" read into reply headers, thermocouple
// keys and inverters, the `bpqFc` entry parser, the lookups by device and code, and the
// plant's correction formulas.
#include "plant/gl_config.h"

#include <regex>

#include "platform/logs.h"

namespace tovrik {

namespace {

// Hexadecimal of at most `bits` bits (the pattern admits hex digits only); nullopt when
// empty or too large.
std::optional<unsigned> hexField(const std::string& s, int bits) {
  // Digits are taken from the highest down and the size is checked after each one, so a long text
  // stops early and v can't overflow. With 8 bits "1ff" gives 1, 0x1f, then 0x1ff, which fails;
  // leading zeros do no harm, "0040" is 0x40.
  if (s.empty()) return std::nullopt;
  unsigned long v = 0;
  for (char c : s) {
    unsigned d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    v = v << 4 | d;
    if (v >> bits) return std::nullopt;
  }
  return static_cast<unsigned>(v);
}

// The value is split high byte first: "0304" becomes {03, 04}, and a short "12" becomes {00, 12}.
// The result has either two bytes or none, and none means no usable code.
std::vector<uint8_t> limitCode(const std::string& field) {
  auto v = hexField(field, 16);
  if (!v) return {};
  return {static_cast<uint8_t>(*v / 256), static_cast<uint8_t>(*v % 256)};
}

std::string hexOrEmpty(const std::vector<uint8_t>& code) {
  return hexText(code.data(), code.size());
}

}  // namespace

// ---- bpqFc -----------------------------------------------------------------------------

std::vector<std::string> SplitBpqFc(const std::string& value) {
  std::vector<std::string> pieces = splitUnescaped(value, ',');
  // A final comma with nothing at all after it adds no entry (nor does an empty value).
  if (pieces.back().empty()) pieces.pop_back();
  // Trimming comes after the final-comma check, so "a," gives one entry but "a, " gives two, the
  // second empty.
  for (auto& p : pieces) p = trimBlanks(p);
  return pieces;
}

std::optional<BpqFcEntry> ParseBpqFcEntry(const std::string& entry) {
  static const std::regex pattern(
      R"((\w+):([0-9a-fA-F]*)-([0-9a-fA-F]*)-([0-9a-fA-F]*)-([0-9a-fA-F]*))");
  std::smatch m;
  // A search, not a full match: text around the pattern is tolerated. The colon and the three
  // dashes are required, while each hex field may be empty, so "b1:40-30--" is an inverter without
  // limit reads.
  if (!std::regex_search(entry, m, pattern)) return std::nullopt;
  BpqFcEntry e;
  e.sbdm = m[1].str();
  // An empty or oversized code leaves the field at 0 (none) and doesn't reject the entry.
  if (auto v = hexField(m[2].str(), 8)) e.fc40 = static_cast<uint8_t>(*v);
  if (auto v = hexField(m[3].str(), 8)) e.fc30 = static_cast<uint8_t>(*v);
  e.fc56Sxpl = limitCode(m[4].str());
  e.fc56Xxpl = limitCode(m[5].str());
  // Only a usable code makes the inverter take part in the limit reads.
  e.fc56 = !e.fc56Sxpl.empty() || !e.fc56Xxpl.empty();
  return e;
}

// The tests mirror those in loadBpqList and must change together with them, or the reported
// entries would differ from the skipped ones. The number shown is the zero-based position, empty
// entries counted.
std::vector<std::string> BpqFcDoubts(const std::string& value) {
  std::vector<std::string> doubts;
  std::vector<std::string> entries = SplitBpqFc(value);
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& entry = entries[i];
    if (entry.empty()) continue;
    if (i >= static_cast<size_t>(GlConfig::kSlots))
      doubts.push_back(sprintf("第%d项超过%d台变频器，已忽略:%s", i, GlConfig::kSlots, entry));
    else if (!ParseBpqFcEntry(entry))
      doubts.push_back(sprintf("第%d项格式错误，已忽略:%s", i, entry));
  }
  return doubts;
}

// ---- CorrectionFormulas ----------------------------------------------------------------

CorrectionFormulas::CorrectionFormulas(FormularMap formulas) : map_(std::move(formulas)) {
  loaded_.store(true, std::memory_order_release);
}

void CorrectionFormulas::LoadOnce(const IniFile& ini) {
  std::lock_guard g(loadMu_);
  // Checked under the lock, so a boiler that waited for another's load finds it done and leaves
  // the map alone.
  if (Loaded()) return;
  for (const auto& key : ini.keys("formular")) {
    std::string v(trimBlanks(ini.get("formular", key)));
    if (!v.empty()) map_.emplace(key, std::move(v));
  }
  // Must stay the last step: Get reads the map without the lock and relies on this release store
  // to see it complete.
  loaded_.store(true, std::memory_order_release);
}

const FormularMap& CorrectionFormulas::Get() const {
  static const FormularMap none;
  return Loaded() ? map_ : none;
}

// ---- GlConfig --------------------------------------------------------------------------

void GlConfig::Load(const IniFile& ini) {
  const std::string section = sprintf("kzb:%d", addr_);

  if (fc40ResHdr_.empty()) {
    fc40ResHdr_.resize(kFixReadCodes);
    for (int i = 0; i < 4; ++i)
      fc40ResHdr_[i] = ini.get(section, sprintf("res%02x", kFcFixRead + i));
    for (int i = 4; i < kFixReadCodes; ++i) {
      std::string key = sprintf("res%02x", kFcFixRead + i);
      // A missing key takes the header four codes earlier, so 0x45 falls back to that of 0x41.
      // Presence decides, not content.
      fc40ResHdr_[i] = ini.has(section, key) ? ini.get(section, key) : fc40ResHdr_[i - 4];
      DLOG_PRINTF("%s fc40ResHdr.%d=%s\n", code_, i, fc40ResHdr_[i]);
    }
    fc40ResItems_.clear();
    for (const auto& h : fc40ResHdr_) fc40ResItems_.push_back(ResHdr::Parse(h));
  }

  if (rdoDats_.empty()) rdoDats_ = ini.get(section, "rdoDats");

  // The list has all its slots after the first load, even with no inverter configured, so it is
  // never rebuilt and pointers from GetBpq stay valid.
  if (bpqList_.empty()) loadBpqList(ini, section);
}

void GlConfig::loadBpqList(const IniFile& ini, const std::string& section) {
  bpqList_.resize(kSlots);
  std::vector<std::string> entries = SplitBpqFc(ini.get(section, "bpqFc"));
  // The names of the inverters, entry by entry as bpqFc lists them, for the display.
  std::vector<std::string> names = SplitBpqFc(ini.get(section, "bpqMc"));
  // The position in bpqFc is the slot and the id. A skipped entry leaves its slot null and moves
  // nothing up: in "a:40-30--,,b:41-30--" b gets id 2, and so keeps its status bit and its name.
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& entry = entries[i];
    // An entry passed over here was named when the configuration was loaded (BpqFcDoubts).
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
    DLOG_PRINTF("bpq.%s %s %s\n", bpq->sbdm, hexOrEmpty(bpq->fc56Sxpl), hexOrEmpty(bpq->fc56Xxpl));
    bpqList_[i] = std::move(bpq);
  }
  std::string line = "Gl.init ok\t " + code_ + ":";
  // Empty slots print as a bare comma, so with slots 0 and 2 filled the list starts ",0-a , ,2-b".
  for (int i = 0; i < kSlots; ++i) {
    if (i) line += ' ';
    line += ',';
    if (bpqList_[i]) line += sprintf("%d-%s", bpqList_[i]->id, bpqList_[i]->sbdm);
  }
  consoleWrite(line + "\n");
}

Bpq* GlConfig::GetBpq(const std::string& sbdm) const {
  // Slots may be null; if a code occurs twice, the lowest slot wins. The list keeps ownership of
  // the result.
  for (const auto& b : bpqList_)
    if (b && b->sbdm == sbdm) return b.get();
  return nullptr;
}

Bpq* GlConfig::GetBpqByFc40(uint8_t fc40) const {
  for (const auto& b : bpqList_)
    if (b && b->fc40 == fc40) return b.get();
  return nullptr;
}

const std::string& GlConfig::ResHdrText(uint8_t fc) const {
  static const std::string none;
  // A code below the range wraps to a huge index, used only after both checks pass; the size check
  // covers the time before loading.
  size_t i = static_cast<size_t>(fc) - kFcFixRead;
  return isFixReadCode(fc) && i < fc40ResHdr_.size() ? fc40ResHdr_[i] : none;
}

const ResHdr* GlConfig::ResItems(uint8_t fc) const {
  size_t i = static_cast<size_t>(fc) - kFcFixRead;
  return isFixReadCode(fc) && i < fc40ResItems_.size() ? &fc40ResItems_[i] : nullptr;
}

}  // namespace tovrik
