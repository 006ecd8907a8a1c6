// Packing of aggregate entries: zig-zag varint deltas, deflated with zlib.
#include "services/history_codec.h"

#include <zlib.h>

#include <algorithm>

namespace tovrik {
namespace {

// The first byte of a blob: the form of what follows.
constexpr unsigned char kFormPlainDeltas = 0;
constexpr unsigned char kFormDeflatedDeltas = 1;
// A blob has at most 60 entries and an entry takes at most 4 varints of 10 bytes: what an
// inflated blob may grow to, and more is not ours.
constexpr int kMaxSlots = 60;
constexpr size_t kMaxPlain = kMaxSlots * 40;

uint64_t zigzag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
int64_t unzigzag(uint64_t v) {
  return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
}

void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

bool getVarint(std::string_view& in, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
    const auto byte = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    v |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return true;
  }
  return false;
}

// The plain deltas of a deflated blob; nullopt when it is not one.
std::optional<std::string> inflatedDeltas(std::string_view blob) {
  if (blob.size() < 5 || static_cast<unsigned char>(blob[0]) != kFormDeflatedDeltas)
    return std::nullopt;
  uint32_t n = 0;
  for (int i = 0; i < 4; ++i)
    n |= static_cast<uint32_t>(static_cast<unsigned char>(blob[1 + i])) << (8 * i);
  if (n > kMaxPlain) return std::nullopt;
  std::string plain(n, '\0');
  uLongf size = n;
  if (uncompress(reinterpret_cast<Bytef*>(plain.data()), &size,
                 reinterpret_cast<const Bytef*>(blob.data() + 5), blob.size() - 5) != Z_OK ||
      size != n)
    return std::nullopt;
  return plain;
}

}  // namespace

std::string packAggEntries(const std::vector<AggEntry>& entries, bool deflate) {
  if (entries.empty()) return {};
  std::string plain;
  if (!deflate) plain.push_back(static_cast<char>(kFormPlainDeltas));
  AggEntry prev{-1, 0, 0, 0};
  for (const AggEntry& e : entries) {
    putVarint(plain, static_cast<uint64_t>(e.slot - prev.slot));
    // Differences are taken in unsigned arithmetic: values at the ends of the 64-bit range
    // wrap and unwrap exactly.
    putVarint(plain, zigzag(static_cast<int64_t>(static_cast<uint64_t>(e.min) -
                                                 static_cast<uint64_t>(prev.min))));
    putVarint(plain, zigzag(static_cast<int64_t>(static_cast<uint64_t>(e.avg10) -
                                                 static_cast<uint64_t>(prev.avg10))));
    putVarint(plain, zigzag(static_cast<int64_t>(static_cast<uint64_t>(e.max) -
                                                 static_cast<uint64_t>(prev.max))));
    prev = e;
  }
  if (!deflate) return plain;
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  std::string out(1 + 4 + size, '\0');
  out[0] = static_cast<char>(kFormDeflatedDeltas);
  // The plain length ahead of the deflated bytes, so unpacking sizes its buffer once.
  const auto n = static_cast<uint32_t>(plain.size());
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>((n >> (8 * i)) & 0xff);
  compress2(reinterpret_cast<Bytef*>(out.data() + 5), &size,
            reinterpret_cast<const Bytef*>(plain.data()), plain.size(), Z_DEFAULT_COMPRESSION);
  out.resize(5 + size);
  return out;
}

std::optional<std::vector<AggEntry>> unpackAggEntries(std::string_view blob) {
  std::vector<AggEntry> entries;
  if (blob.empty()) return entries;
  std::string plain;
  if (static_cast<unsigned char>(blob[0]) == kFormPlainDeltas) {
    if (blob.size() > kMaxPlain + 1) return std::nullopt;
    plain.assign(blob.substr(1));
  } else if (auto inflated = inflatedDeltas(blob)) {
    plain = std::move(*inflated);
  } else {
    return std::nullopt;
  }
  std::string_view in(plain);
  AggEntry prev{-1, 0, 0, 0};
  while (!in.empty()) {
    uint64_t slot, dmin, davg, dmax;
    if (!getVarint(in, slot) || !getVarint(in, dmin) || !getVarint(in, davg) ||
        !getVarint(in, dmax) || slot == 0 || slot > kMaxSlots)
      return std::nullopt;
    AggEntry e;
    e.slot = prev.slot + static_cast<int>(slot);
    e.min = static_cast<int64_t>(static_cast<uint64_t>(prev.min) +
                                 static_cast<uint64_t>(unzigzag(dmin)));
    e.avg10 = static_cast<int64_t>(static_cast<uint64_t>(prev.avg10) +
                                   static_cast<uint64_t>(unzigzag(davg)));
    e.max = static_cast<int64_t>(static_cast<uint64_t>(prev.max) +
                                 static_cast<uint64_t>(unzigzag(dmax)));
    if (e.slot >= kMaxSlots) return std::nullopt;
    entries.push_back(e);
    prev = e;
  }
  return entries;
}

void putAggEntry(std::vector<AggEntry>& entries, const AggEntry& entry) {
  auto at = std::lower_bound(entries.begin(), entries.end(), entry.slot,
                             [](const AggEntry& e, int slot) { return e.slot < slot; });
  if (at != entries.end() && at->slot == entry.slot)
    *at = entry;
  else
    entries.insert(at, entry);
}

}  // namespace tovrik
