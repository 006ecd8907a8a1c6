// Static files below a home directory, with the containment rule, content types,
// conditional requests, byte ranges and directory listings.
#include "platform/static_files.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/text.h"

namespace tovrik {
namespace {

namespace fs = std::filesystem;
using SysTime = std::chrono::system_clock::time_point;

// A response asking for more ranges than this is served whole: many tiny or overlapping
// ranges cost the server far more than the file itself.
constexpr size_t kMaxRanges = 16;
constexpr size_t kSniffBytes = 512;
constexpr size_t kChunkBytes = 64 * 1024;

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

void answerError(HttpResponse& res, int status) {
  res.status = status;
  res.streamed.reset();
  const char* text = status == 404   ? "404 page not found\n"
                     : status == 403 ? "403 Forbidden\n"
                                     : "500 Internal Server Error\n";
  res.setContent(text, kTextPlain);
}

int statusFor(const std::error_code& ec) {
  if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) return 403;
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
      ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::filename_too_long) {
    return 404;
  }
  return 500;
}

fs::path fromUtf8(std::string_view s) {
  return fs::path(std::u8string(s.begin(), s.end()));
}

std::string toUtf8(const fs::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// Is `target` `home` itself or below it? Compared by components, so /srv/a2 is not inside
// /srv/a.
bool within(const fs::path& home, const fs::path& target) {
  auto [h, t] = std::mismatch(home.begin(), home.end(), target.begin(), target.end());
  return h == home.end();
}

std::string lastSegment(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<SysTime> modTime(const fs::path& p) {
  std::error_code ec;
  fs::file_time_type ft = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  SysTime t = std::chrono::time_point_cast<SysTime::duration>(std::chrono::file_clock::to_sys(ft));
  // HTTP dates carry whole seconds; comparing at finer grain would never match.
  return std::chrono::floor<std::chrono::seconds>(t);
}

// Conditional headers on the modification time; the entity has no tag, so If-None-Match
// only disables If-Modified-Since. Returns false when the reply (304 or 412) is made.
bool checkPreconditions(const HttpRequest& req, HttpResponse& res, std::optional<SysTime> mtime) {
  if (!mtime || *mtime <= SysTime{}) return true;
  if (req.hasHeader("If-Unmodified-Since")) {
    auto t = parseHttpDate(req.header("If-Unmodified-Since"));
    if (t && *mtime > *t) {
      res.status = 412;
      return false;
    }
  }
  bool getOrHead = req.method == "GET" || req.method == "HEAD";
  if (getOrHead && !req.hasHeader("If-None-Match") && req.hasHeader("If-Modified-Since")) {
    auto t = parseHttpDate(req.header("If-Modified-Since"));
    if (t && *mtime <= *t) {
      res.status = 304;
      res.setHeader("Last-Modified", httpDate(*mtime));
      return false;
    }
  }
  return true;
}

enum class RangeOutcome { kWhole, kPartial, kUnsatisfiable };

// One requested range as written: first-last, first- (to the end), or -n (the last n).
struct RangeSpec {
  long long first = -1, last = -1;  // -1: not given
};

// The ranges of a "bytes=" Range value; nullopt when the value is not of that form, and
// the header is then ignored.
std::optional<std::vector<RangeSpec>> parseRanges(std::string_view value) {
  auto number = [](std::string_view v, long long& out) {
    if (v.empty() || v.size() > 18) return false;
    out = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    return true;
  };
  value = trimBlanks(value);
  if (!startsWithNoCase(value, "BYTES=")) return std::nullopt;
  std::vector<RangeSpec> out;
  size_t pos = 6;
  while (pos <= value.size()) {
    size_t comma = value.find(',', pos);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view part = trimBlanks(value.substr(pos, comma - pos));
    pos = comma + 1;
    size_t dash = part.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    RangeSpec r;
    std::string_view a = part.substr(0, dash), b = part.substr(dash + 1);
    if (a.empty() && b.empty()) return std::nullopt;
    if (!a.empty() && !number(a, r.first)) return std::nullopt;
    if (!b.empty() && !number(b, r.last)) return std::nullopt;
    if (r.first >= 0 && r.last >= 0 && r.last < r.first) return std::nullopt;
    out.push_back(r);
  }
  return out;
}

// Decides what part of a file of `size` bytes the request asks for; `from` and `to` are
// the first and last byte of a partial reply.
RangeOutcome settleRanges(const HttpRequest& req, size_t size, std::optional<SysTime> mtime,
                          size_t& from, size_t& to) {
  if (!req.hasHeader("Range")) return RangeOutcome::kWhole;
  std::optional<std::vector<RangeSpec>> ranges = parseRanges(req.header("Range"));
  if (!ranges || ranges->empty()) return RangeOutcome::kWhole;
  if (req.hasHeader("If-Range")) {
    // Without entity tags only a date equal to the file's time keeps the range valid.
    auto t = parseHttpDate(req.header("If-Range"));
    if (!t || !mtime || *t != *mtime) return RangeOutcome::kWhole;
  }
  // Many tiny or overlapping ranges cost the server far more than the file itself.
  if (ranges->size() > kMaxRanges) return RangeOutcome::kWhole;
  const auto ssize = static_cast<long long>(size);
  size_t total = 0;
  bool any = false;
  for (const RangeSpec& r : *ranges) {
    long long a, b;
    if (r.first < 0) {  // the last `last` bytes
      if (r.last <= 0) continue;
      a = std::max<long long>(0, ssize - r.last);
      b = ssize - 1;
    } else {
      if (r.first >= ssize) continue;
      a = r.first;
      b = (r.last < 0 || r.last >= ssize) ? ssize - 1 : r.last;
    }
    if (a > b) continue;
    total += static_cast<size_t>(b - a + 1);
    // Several ranges are answered as one part that covers them all: a valid answer, exact,
    // and one a client can always take.
    from = any ? std::min(from, static_cast<size_t>(a)) : static_cast<size_t>(a);
    to = any ? std::max(to, static_cast<size_t>(b)) : static_cast<size_t>(b);
    any = true;
  }
  if (!any) return RangeOutcome::kUnsatisfiable;
  if (total > size) return RangeOutcome::kWhole;  // overlapping ranges asking for more
  return RangeOutcome::kPartial;
}

struct OpenFile {
  std::ifstream in;
  std::vector<char> buf;
};

void serveFile(const HttpRequest& req, HttpResponse& res, const fs::path& path) {
  std::error_code ec;
  uintmax_t size = fs::file_size(path, ec);
  if (ec) return answerError(res, statusFor(ec));
  std::optional<SysTime> mtime = modTime(path);
  if (!checkPreconditions(req, res, mtime)) return;

  auto file = std::make_shared<OpenFile>();
  errno = 0;
  file->in.open(path, std::ios::binary);
  if (!file->in) return answerError(res, errno == EACCES ? 403 : 500);

  std::string type = contentTypeByExtension(toUtf8(path.filename()));
  if (type.empty()) {
    std::string head(std::min<uintmax_t>(size, kSniffBytes), '\0');
    file->in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(file->in.gcount()));
    file->in.clear();
    type = sniffContentType(head);
  }
  if (mtime && *mtime > SysTime{}) res.setHeader("Last-Modified", httpDate(*mtime));

  size_t from = 0, to = 0;
  RangeOutcome ranges = settleRanges(req, static_cast<size_t>(size), mtime, from, to);
  if (ranges == RangeOutcome::kUnsatisfiable) {
    res.status = 416;
    res.setHeader("Content-Range", fmt::format("bytes */{}", size));
    return;
  }
  res.setHeader("Accept-Ranges", "bytes");
  res.setHeader("Content-Type", type);
  if (size == 0) return;
  size_t offset = 0, length = static_cast<size_t>(size);
  if (ranges == RangeOutcome::kPartial) {
    res.status = 206;
    res.setHeader("Content-Range", fmt::format("bytes {}-{}/{}", from, to, size));
    offset = from;
    length = to - from + 1;
  }
  // Read a piece at a time as the reply goes out; a file that shrank since it was measured
  // ends the reply rather than padding it.
  res.streamed =
      HttpResponse::Streamed{length, [file, offset, size](size_t at, size_t n, std::string& out) {
                               size_t pos = offset + at;
                               if (pos >= size || n == 0) return false;
                               n = std::min({n, kChunkBytes, static_cast<size_t>(size - pos)});
                               file->buf.resize(n);
                               file->in.clear();
                               file->in.seekg(static_cast<std::streamoff>(pos));
                               file->in.read(file->buf.data(), static_cast<std::streamsize>(n));
                               if (static_cast<size_t>(file->in.gcount()) != n) return false;
                               out.append(file->buf.data(), n);
                               return true;
                             }};
}

void serveListing(const HttpRequest& req, HttpResponse& res, const fs::path& dir) {
  if (!checkPreconditions(req, res, modTime(dir))) return;
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = toUtf8(it->path().filename());
    std::error_code typeEc;
    if (it->is_directory(typeEc)) name += '/';
    names.push_back(std::move(name));
  }
  if (ec) return answerError(res, statusFor(ec));
  std::sort(names.begin(), names.end());
  std::string body = "<pre>\n";
  for (const std::string& name : names) {
    std::string href = escapePath(name);
    // "a:b" would read as a scheme; "./a:b" is the same file.
    if (name.find(':') != std::string::npos) href = "./" + href;
    body += "<a href=\"" + htmlEscape(href) + "\">" + htmlEscape(name) + "</a>\n";
  }
  body += "</pre>\n";
  if (auto mtime = modTime(dir); mtime && *mtime > SysTime{}) {
    res.setHeader("Last-Modified", httpDate(*mtime));
  }
  res.setContent(body, "text/html; charset=utf-8");
}

// The redirect to the slashed or unslashed form of the request's own last segment, relative
// so that it holds under any prefix.
void redirectLocal(const HttpRequest& req, HttpResponse& res, std::string location) {
  std::string q = rawQuery(req);
  if (!q.empty()) location += "?" + q;
  redirectTo(req, res, location, 301);
}

}  // namespace

StaticFiles::StaticFiles(std::string home) : home_(std::move(home)) {}

void StaticFiles::serve(const HttpRequest& req, HttpResponse& res, const std::string& name) const {
  // The router hands over clean paths; this check stands on its own all the same, since the
  // name becomes a file system path below.
  fs::path rel;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t slash = name.find('/', pos);
    if (slash == std::string::npos) slash = name.size();
    std::string_view seg = std::string_view(name).substr(pos, slash - pos);
    pos = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == ".." || seg.find('\0') != std::string_view::npos ||
        seg.find('\\') != std::string_view::npos) {
      return answerError(res, 404);
    }
#ifdef _WIN32
    // "C:" or "name:stream" would leave the directory on Windows.
    if (seg.find(':') != std::string_view::npos) return answerError(res, 404);
#endif
    rel /= fromUtf8(seg);
  }

  std::error_code ec;
  fs::path home = fs::canonical(fs::absolute(fromUtf8(home_), ec), ec);
  if (ec) return answerError(res, 404);
  // canonical() resolves every symlink on the way, so the containment test sees where the
  // name really leads.
  fs::path target = rel.empty() ? home : fs::canonical(home / rel, ec);
  if (ec) return answerError(res, statusFor(ec));
  if (!within(home, target)) return answerError(res, 404);

  fs::file_status st = fs::status(target, ec);
  if (ec) return answerError(res, statusFor(ec));
  bool urlSlash = !req.path.empty() && req.path.back() == '/';
  if (fs::is_directory(st)) {
    if (!urlSlash) return redirectLocal(req, res, lastSegment(req.path) + "/");
    fs::path index = fs::canonical(target / "index.html", ec);
    if (!ec && within(home, index) && fs::is_regular_file(index, ec)) {
      return serveFile(req, res, index);
    }
    return serveListing(req, res, target);
  }
  if (!fs::is_regular_file(st)) return answerError(res, 404);  // fifo, device, socket
  if (urlSlash) return redirectLocal(req, res, "../" + lastSegment(req.path));
  serveFile(req, res, target);
}

HttpHandler StaticFiles::under(std::string prefix) const {
  StaticFiles files = *this;
  return [files, prefix = std::move(prefix)](const HttpRequest& req, HttpResponse& res) {
    if (!startsWith(req.path, prefix)) return answerError(res, 404);
    files.serve(req, res, req.path.substr(prefix.size()));
  };
}

std::string contentTypeByExtension(std::string_view name) {
  struct Entry {
    const char* ext;
    const char* type;
  };
  static const Entry kTypes[] = {
      {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", kTextPlain},
      {"csv", "text/csv; charset=utf-8"},
      {"xml", "text/xml; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"bmp", "image/bmp"},
      {"ico", "image/x-icon"},
      {"pdf", "application/pdf"},
      {"wasm", "application/wasm"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
  };
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return {};
  }
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const Entry& e : kTypes) {
    if (ext == e.ext) return e.type;
  }
  return {};
}

std::string sniffContentType(std::string_view head) {
  if (head.size() > kSniffBytes) head = head.substr(0, kSniffBytes);

  // Byte-order marks decide the text encoding outright.
  if (startsWith(head, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (startsWith(head, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (startsWith(head, "\xEF\xBB\xBF")) return kTextPlain;

  // Markup may follow leading white space; a tag name must end at a space or ">".
  size_t ws = 0;
  while (ws < head.size() && std::string_view("\t\n\x0C\r ").find(head[ws]) != std::string::npos) {
    ++ws;
  }
  std::string_view text = head.substr(ws);
  static const char* const kHtml[] = {"<!DOCTYPE HTML",
                                      "<HTML",
                                      "<HEAD",
                                      "<SCRIPT",
                                      "<IFRAME",
                                      "<H1",
                                      "<DIV",
                                      "<FONT",
                                      "<TABLE",
                                      "<A",
                                      "<STYLE",
                                      "<TITLE",
                                      "<B",
                                      "<BODY",
                                      "<BR",
                                      "<P",
                                      "<!--"};
  for (const char* sig : kHtml) {
    std::string_view s(sig);
    if (startsWithNoCase(text, s) && text.size() > s.size() &&
        (text[s.size()] == ' ' || text[s.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (startsWith(text, "<?xml")) return "text/xml; charset=utf-8";

  struct Signature {
    std::string_view magic;
    const char* type;
  };
  using namespace std::string_view_literals;
  static const Signature kMagic[] = {
      {"%PDF-"sv, "application/pdf"},
      {"%!PS-Adobe-"sv, "application/postscript"},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
      {"\x89PNG\r\n\x1A\n"sv, "image/png"},
      {"\xFF\xD8\xFF"sv, "image/jpeg"},
      {"BM"sv, "image/bmp"},
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"wOFF"sv, "font/woff"},
      {"wOF2"sv, "font/woff2"},
      {"OggS\x00"sv, "application/ogg"},
      {"ID3"sv, "audio/mpeg"},
      {"\x1A\x45\xDF\xA3"sv, "video/webm"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"\x00"
       "asm"sv,
       "application/wasm"},
  };
  for (const Signature& sig : kMagic) {
    if (startsWith(head, sig.magic)) return sig.type;
  }
  if (head.size() >= 12 && startsWith(head, "RIFF")) {
    if (head.substr(8, 4) == "WEBP") return "image/webp";
    if (head.substr(8, 4) == "WAVE") return "audio/wave";
    if (head.substr(8, 4) == "AVI ") return "video/avi";
  }
  if (head.size() >= 12 && head.substr(4, 4) == "ftyp") return "video/mp4";

  // Plain text unless a byte occurs that text does not carry.
  for (unsigned char c : head) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return kTextPlain;
}

namespace {

const char* const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::optional<SysTime> makeTime(int y, const char* mon, int d, int h, int mi, int s) {
  using namespace std::chrono;
  unsigned m = 0;
  for (unsigned i = 0; i < 12; ++i) {
    if (std::string_view(mon) == kMonthNames[i]) m = i + 1;
  }
  year_month_day ymd{year{y}, month{m}, day{static_cast<unsigned>(d)}};
  if (m == 0 || d < 1 || !ymd.ok() || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 60) {
    return std::nullopt;
  }
  // A date the clock cannot hold (before 1678 or after 2261 in nanoseconds) is no date: the
  // conversion would overflow.
  const sys_seconds t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s);
  if (t < floor<seconds>(SysTime::min()) + days(1) || t > floor<seconds>(SysTime::max()) - days(1))
    return std::nullopt;
  return time_point_cast<SysTime::duration>(t);
}

}  // namespace

std::string httpDate(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  sys_seconds secs = floor<seconds>(t);
  sys_days day = floor<days>(secs);
  year_month_day ymd(day);
  hh_mm_ss<seconds> hms(secs - day);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT",
                     kDayNames[weekday(day).c_encoding()], static_cast<unsigned>(ymd.day()),
                     kMonthNames[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view text) {
  std::string s(text);
  int d = 0, y = 0, h = 0, mi = 0, sec = 0, n = -1;
  char wk[16] = {}, mon[4] = {};
  // Sun, 06 Nov 1994 08:49:37 GMT
  if (std::sscanf(s.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", wk, &d, mon, &y,
                  &h, &mi, &sec, &n) == 7 &&
      n == static_cast<int>(s.size())) {
    return makeTime(y, mon, d, h, mi, sec);
  }
  // Sunday, 06-Nov-94 08:49:37 GMT
  n = -1;
  if (std::sscanf(s.c_str(), "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", wk, &d, mon, &y,
                  &h, &mi, &sec, &n) == 7 &&
      n == static_cast<int>(s.size())) {
    return makeTime(y < 70 ? 2000 + y : 1900 + y, mon, d, h, mi, sec);
  }
  // Sun Nov  6 08:49:37 1994
  n = -1;
  if (std::sscanf(s.c_str(), "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", wk, mon, &d, &h, &mi,
                  &sec, &y, &n) == 7 &&
      n == static_cast<int>(s.size())) {
    return makeTime(y, mon, d, h, mi, sec);
  }
  return std::nullopt;
}

}  // namespace tovrik
