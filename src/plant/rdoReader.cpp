// Loading of the thermocouple table and the voltage-to-temperature conversion.
#include "plant/rdoReader.h"

#include <cstdint>
#include <optional>
#include <string>

#include "platform/logs.h"

namespace tovrik {

namespace {

// A decimal integer with an optional sign, the whole text; the reason when it is not one.
bool readInt(std::string_view s, int& v, std::string& why) {
  v = 0;
  // A number too large for 64 bits comes back as the nearest 64-bit limit, so the range test below
  // rejects it as out of range.
  std::optional<int64_t> n = parseDecimal(s, Beyond64::kNearestEnd);
  if (!n) {
    why = sprintf("\"%s\"不是整数", std::string(s));
    return false;
  }
  if (*n < INT32_MIN || *n > INT32_MAX) {
    why = sprintf("\"%s\"超出整数范围", std::string(s));
    return false;
  }
  v = static_cast<int>(*n);
  return true;
}

}  // namespace

void loadRdoCsv(std::string_view text, std::vector<int>& out) {
  int i = 0;
  size_t start = 0;
  // A line feed at the very end adds no empty last line, because start then equals the size. An
  // empty line further up holds no number and stops the loading.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;

    size_t comma = line.find(',');
    std::string_view f0 = trimBlanks(line.substr(0, comma));
    std::string_view f1 =
        comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1);
    f1 = trimBlanks(f1.substr(0, f1.find(',')));

    int t = 0, uv = 0;
    std::string why;
    // The temperature must equal the count of rows read so far, because a value's position later
    // stands for its temperature. After "0,0" and "1,39", a row "3,119" stops the loading with two
    // values appended.
    if (!readInt(f0, t, why) || t != i) {
      if (why.empty()) why = sprintf("应为%d", i);
      LOGERR_PRINTF("热电偶数据异常:第%d行温度为%d，%s", i, t, why);
      return;
    }
    if (!readInt(f1, uv, why)) {
      LOGERR_PRINTF("热电偶数据异常:第%d行:%s", i, why);
      return;
    }
    out.push_back(uv);
    ++i;
  }
  if (out.empty())
    DLOG_PRINTLN("热电偶加载成功:", 0);
  else
    DLOG_PRINTF("热电偶加载成功:%d条 0℃=%duV %d℃=%duV", out.size(), out.front(), out.size() - 1,
                out.back());
}

const std::vector<int>& RdoTable() {
  static const std::vector<int> table = [] {
    std::vector<int> v;
    v.reserve(1400);
    loadRdoCsv(kRdoTableText, v);
    return v;
  }();
  return table;
}

BinarySearchResult BinarySearch(const std::vector<int>& d, int t) {
  const int n = static_cast<int>(d.size());
  if (n == 0) return {};
  if (t > d[n - 1]) return {0, n - 1, d[n - 1], false};
  if (t < d[0]) return {0, 0, d[0], false};
  int lo = 0, hi = n - 1, steps = 0;
  while (true) {
    int span = hi - lo;
    int mid = lo + span / 2;
    // Once a halving has been made, d[lo] < t < d[hi] holds, so a span of 1 means t lies between
    // two neighbours. In {0, 39, 79, 119}, 50 moves lo to 1, then hi to 2, and gives {2, 1, 39,
    // false}.
    if (span <= 1)
      return span <= 0 ? BinarySearchResult{steps, hi, d[hi], false}
                       : BinarySearchResult{steps, lo, d[lo], false};
    if (d[lo] == t) return {steps, lo, t, true};
    if (d[hi] == t) return {steps, hi, t, true};
    if (d[mid] == t) return {steps, mid, t, true};
    if (d[mid] > t)
      hi = mid;
    else
      lo = mid;
    ++steps;
  }
}

int CalcRdoWd(const std::vector<int>& table, int v) {
  if (table.empty()) return 0;
  BinarySearchResult r = BinarySearch(table, v);
  const int b = r.index, c = r.value;
  if (r.found) {
    DLOG_PRINTLN("rdo find", v, b, b * 10);
    return b * 10;
  }
  if (b == 0) return 0;
  const int last = static_cast<int>(table.size()) - 1;
  // A voltage above the last entry ends here; going on would read table[b + 1] past the end.
  if (b == last) return b * 10;
  // The search ends on a pair with table[b] < v < table[b + 1], so the step is never 0.
  // Single precision, as the conversion has always been done.
  float f = static_cast<float>(v - c) / static_cast<float>(table[b + 1] - c);
  // With {0, 39, 79} and v = 59, b is 1, c is 39 and f is 20 / 40 = 0.5, so the result is 10 + 5 =
  // 15, or 1.5 °C.
  int result = b * 10 + static_cast<int>(f * 10.0f);
  DLOG_PRINTLN("rdo calc", v, b, v - c, table[b + 1] - c, f, result);
  return result;
}

int CalcRdoWd(int mVy) {
  return CalcRdoWd(RdoTable(), mVy);
}

}  // namespace tovrik
