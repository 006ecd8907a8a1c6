// Parameters, JSON and CSV of the historian's routes.
#include "services/history_handlers.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <map>
#include <set>

#include "plant/gl.h"
#include "platform/http_mux.h"
#include "platform/json_text.h"
#include "platform/text.h"
#include "platform/timefmt.h"
#include "services/historian.h"

namespace tovrik {
namespace {

const char* const kJson = "application/json";
const char* const kCsv = "text/csv; charset=utf-8";
// Energy periods one request may ask for: about five years of days.
constexpr size_t kMaxEnergyPeriods = 2000;

void badRequest(HttpResponse& res, const std::string& msg) {
  res.status = 400;
  res.setContent(msg, kTextPlain);
}

void unavailable(HttpResponse& res, const std::string& msg) {
  res.status = 503;
  res.setContent(msg, kTextPlain);
}

// The whole text must be one decimal number: "12x", " 12", "+12" and a number beyond 64 bits give
// nullopt. A leading minus is accepted, so callers that need a positive value check the sign
// themselves.
std::optional<int64_t> wholeNumber(const std::string& text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// from and to of the query; false (and the 400 made) when they are missing or wrong.
bool readSpan(const FormValues& form, HttpResponse& res, int64_t& from, int64_t& to) {
  auto f = wholeNumber(formValue(form, "from"));
  auto t = wholeNumber(formValue(form, "to"));
  if (!f || !t || *f < 0 || *t < 0) {
    badRequest(res, "参数错误: from和to应为unix秒数");
    return false;
  }
  // Equal ends are allowed and ask for a single second. from and to are assigned after every check
  // has passed, so a refused request leaves them untouched.
  if (*f > *t) {
    badRequest(res, "参数错误: from不能晚于to");
    return false;
  }
  from = *f;
  to = *t;
  return true;
}

// A mean as JSON and CSV show it: at most two decimals, none when whole.
std::string meanText(double v) {
  // Rounded first, so that a value such as 2.999 counts as whole and prints as 3. 12.504 becomes
  // 12.5, is formatted as 12.50 and then loses its last zero.
  const double rounded = std::round(v * 100) / 100;
  // Below 9e15 a double still holds every whole number exactly and the cast fits int64_t. The cast
  // also turns a negative zero, left by rounding -0.001, into a plain 0.
  if (rounded == std::floor(rounded) && std::fabs(rounded) < 9e15)
    return std::to_string(static_cast<int64_t>(rounded));
  std::string text = sprintf("%.2f", rounded);
  while (text.back() == '0') text.pop_back();
  return text;
}

std::string historyJson(const HistoryAnswer& answer) {
  std::string out = "{\"step\":" + std::to_string(answer.step) + ",\"series\":{";
  bool firstSeries = true;
  for (const HistorySeries& s : answer.series) {
    if (!firstSeries) out += ',';
    firstSeries = false;
    appendJsonString(out, s.key);
    out += ":[";
    bool first = true;
    for (const HistoryPoint& p : s.points) {
      if (!first) out += ',';
      first = false;
      // A point is a bare array of time, least, mean and greatest, without names, so its order is
      // part of the format clients read.
      out += '[' + std::to_string(p.t) + ',' + std::to_string(p.min) + ',' + meanText(p.avg) + ',' +
             std::to_string(p.max) + ']';
    }
    out += ']';
  }
  out += "}}";
  return out;
}

std::string csvField(const std::string& text) {
  // A field is quoted when it holds a comma, a quote or a line break; quotes inside are doubled,
  // so a"b becomes "a""b".
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string historyCsv(const HistoryAnswer& answer) {
  std::string out = "时间";
  for (const HistorySeries& s : answer.series)
    for (const char* agg : {"_min", "_avg", "_max"}) out += ',' + csvField(s.key + agg);
  out += "\r\n";
  // One row per time any series has, its cells empty where a series has no point then.
  std::map<int64_t, std::vector<const HistoryPoint*>> rows;
  // The rows hold pointers into the points of answer, which must stay unchanged until the text is
  // built. The map sorts by time, which merges series whose points fall at different times.
  for (size_t i = 0; i < answer.series.size(); ++i)
    for (const HistoryPoint& p : answer.series[i].points) {
      auto& row = rows[p.t];
      row.resize(answer.series.size(), nullptr);
      row[i] = &p;
    }
  for (auto& [t, row] : rows) {
    row.resize(answer.series.size(), nullptr);
    out += dateTimeText(WallTime{} + std::chrono::seconds(t));
    for (const HistoryPoint* p : row) {
      if (p)
        out += ',' + std::to_string(p->min) + ',' + meanText(p->avg) + ',' + std::to_string(p->max);
      else
        out += ",,,";
    }
    out += "\r\n";
  }
  return out;
}

}  // namespace

// Parameters are checked in full before the historian is looked at, so a bad request gets its 400
// even when no historian runs. The reader then picks step and level, and the answer goes out as
// JSON unless CSV was asked for.
void hdlr_history(Historian* historian, HttpResponse& res, const HttpRequest& req) {
  res.setHeader("Access-Control-Allow-Origin", "*");
  FormValues form;
  if (Error err = parseForm(req, form)) return badRequest(res, "参数错误: " + err.text());
  std::vector<std::string> keys;
  std::set<std::string> seen;
  const std::string keysText = formValue(form, "keys");
  for (std::string_view key : splitAt(keysText, ",")) {
    std::string k(trimBlanks(key));
    // Blank keys are skipped and a repeated key counts once, at its first place: "a,,b,a" asks for
    // a and b. The limit on keys applies to what remains.
    if (!k.empty() && seen.insert(k).second) keys.push_back(k);
  }
  if (keys.empty()) return badRequest(res, "参数错误: 缺少keys");
  if (keys.size() > kMaxHistoryKeys)
    return badRequest(res, sprintf("参数错误: keys最多%d个", kMaxHistoryKeys));
  int64_t from = 0, to = 0;
  if (!readSpan(form, res, from, to)) return;
  std::optional<int64_t> step;
  if (std::string text = formValue(form, "step"); !text.empty()) {
    step = wholeNumber(text);
    // Zero is refused here because the reader takes step 0 to mean raw points without buckets. A
    // missing step stays nullopt and lets the reader choose by span and age.
    if (!step || *step <= 0) return badRequest(res, "参数错误: step应为正整数秒数");
  }
  const std::string format = formValue(form, "format");
  if (!format.empty() && format != "json" && format != "csv")
    return badRequest(res, "参数错误: format应为json或csv");
  if (!historian) return unavailable(res, "历史数据未启用");

  auto [answer, err] = historian->reader().query(keys, from, to, step);
  if (err) return unavailable(res, "历史数据库不可用: " + err.text());
  res.status = 200;
  if (format == "csv") {
    res.setHeader("Content-Disposition", "attachment; filename=\"history.csv\"");
    res.setContent(historyCsv(answer), kCsv);
  } else {
    res.setContent(historyJson(answer), kJson);
  }
}

// Rounds from down to the start of its period, then steps one calendar unit at a time until a
// boundary lies past to. The result thus has one more entry than there are periods. When to falls
// exactly on a boundary, the period starting there is included as well.
std::optional<std::vector<int64_t>> periodBounds(int64_t from, int64_t to, EnergyPeriod by,
                                                 size_t most) {
  // Boundaries in local time through mktime, so days and months begin at local midnight.
  std::time_t t = static_cast<std::time_t>(from);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_sec = 0;
  tm.tm_min = 0;
  if (by != EnergyPeriod::kHour) tm.tm_hour = 0;
  // Starting months on day 1 also keeps the stepping even: adding a month to the 31st could run
  // over into the month after.
  if (by == EnergyPeriod::kMonth) tm.tm_mday = 1;
  // A negative value lets mktime decide whether summer time applies at that moment, rather than
  // keeping the setting that held at from.
  tm.tm_isdst = -1;
  std::vector<int64_t> bounds{static_cast<int64_t>(std::mktime(&tm))};
  while (bounds.back() <= to) {
    // Each boundary up to to starts a period, so with a limit of 2000 the 2001st such boundary is
    // one too many. The closing boundary does not count, as the loop has ended by then.
    if (bounds.size() > most) return std::nullopt;
    std::tm next = tm;
    if (by == EnergyPeriod::kHour) ++next.tm_hour;
    if (by == EnergyPeriod::kDay) ++next.tm_mday;
    if (by == EnergyPeriod::kMonth) ++next.tm_mon;
    next.tm_isdst = -1;
    // mktime also normalises next in place, so day 32 or month 12 becomes a proper date before the
    // next step builds on it.
    const auto b = static_cast<int64_t>(std::mktime(&next));
    tm = next;
    // An hour that the clock change skips gives the same time twice.
    if (b > bounds.back()) bounds.push_back(b);
  }
  return bounds;
}

// Turns the span into period boundaries and asks the reader how much the boiler's energy total
// grew between each neighbouring pair.
void hdlr_energy(Historian* historian, HttpResponse& res, const HttpRequest& req) {
  res.setHeader("Access-Control-Allow-Origin", "*");
  FormValues form;
  if (Error err = parseForm(req, form)) return badRequest(res, "参数错误: " + err.text());
  const std::string gl = formValue(form, "gl");
  // After this check gl is an l followed by a whole number, such as l1. It goes on to form the
  // series key and the name of the CSV file.
  if (gl.size() < 2 || gl[0] != 'l' || !wholeNumber(gl.substr(1)))
    return badRequest(res, "锅炉代码错误：" + gl);
  std::string by = formValue(form, "by");
  if (by.empty()) by = "day";
  EnergyPeriod period;
  if (by == "hour")
    period = EnergyPeriod::kHour;
  else if (by == "day")
    period = EnergyPeriod::kDay;
  else if (by == "month")
    period = EnergyPeriod::kMonth;
  else
    return badRequest(res, "参数错误: by应为hour、day或month");
  const std::string format = formValue(form, "format");
  if (!format.empty() && format != "json" && format != "csv")
    return badRequest(res, "参数错误: format应为json或csv");
  int64_t from = 0, to = 0;
  if (!readSpan(form, res, from, to)) return;
  // The number of periods is capped before the database is asked, because growth runs several
  // queries for each period while holding the reader's lock.
  auto bounds = periodBounds(from, to, period, kMaxEnergyPeriods);
  if (!bounds) return badRequest(res, sprintf("参数错误: 时段最多%d个", kMaxEnergyPeriods));
  if (!historian) return unavailable(res, "历史数据未启用");

  auto [growth, err] = historian->reader().growth(gl + kZscnlKjSuffix, *bounds);
  if (err) return unavailable(res, "历史数据库不可用: " + err.text());
  res.status = 200;
  if (format == "csv") {
    // The start of each period and its energy; a period without data has an empty cell.
    std::string csv = "时间,输出能量(kJ)\r\n";
    // growth has one entry fewer than bounds, and entry i belongs to the period that starts at
    // bounds[i].
    for (size_t i = 0; i < growth.size(); ++i) {
      csv += dateTimeText(WallTime{} + std::chrono::seconds((*bounds)[i])) + ',' +
             (growth[i] ? std::to_string(*growth[i]) : std::string()) + "\r\n";
    }
    res.setHeader("Content-Disposition",
                  "attachment; filename=\"energy-" + gl + "-" + by + ".csv\"");
    res.setContent(csv, kCsv);
    return;
  }
  std::string out = "{\"gl\":";
  appendJsonString(out, gl);
  out += ",\"by\":";
  appendJsonString(out, by);
  out += ",\"unit\":\"kJ\",\"energy\":[";
  for (size_t i = 0; i < growth.size(); ++i) {
    if (i) out += ',';
    // null marks a period without data, which differs from 0, a period in which the total did not
    // move.
    out += '[' + std::to_string((*bounds)[i]) + ',' +
           (growth[i] ? std::to_string(*growth[i]) : std::string("null")) + ']';
  }
  out += "]}";
  res.setContent(out, kJson);
}

}  // namespace tovrik
