// The INI reader: line parser for the dialect, merging of several files, and %(name)s
// reference resolution at read time.
#include "platform/ini.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/text.h"

namespace tovrik {

namespace {

// References are expanded at most this many rounds, so a cycle of references ends.
constexpr int kMaxReferenceRounds = 99;
// Two keys that each reference the other twice double the text every round; 99 rounds
// of that would exhaust memory long before the round limit. No real value comes near
// this size, so expansion stops at the last text that stayed under it.
constexpr size_t kMaxResolvedSize = 1 << 20;

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The lines hold no line feed, so the shared blanks are the dialect's.
std::string trimLeft(const std::string& s) {
  size_t b = s.find_first_not_of(kBlankChars);
  return b == std::string::npos ? std::string() : s.substr(b);
}

std::string trim(std::string_view s) {
  return std::string(trimBlanks(s));
}

// Physical lines without their terminators; a CRLF file reads like an LF file, so a
// multi-line value written on Windows holds the same "\n" breaks.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A UTF-8 byte-order mark, as Windows editors write it, is not part of the first line.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) start = 3;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Exactly one pair of the quote: at both ends and nowhere between.
bool enclosedIn(const std::string& v, char quote) {
  return v.size() >= 2 && v.front() == quote && v.back() == quote &&
         v.find(quote, 1) == v.size() - 1;
}

}  // namespace

IniFile::Section& IniFile::open(const std::string& name) {
  auto it = sections_.find(name);
  if (it != sections_.end()) return it->second;
  sectionOrder_.push_back(name);
  return sections_[name];
}

const IniFile::Section* IniFile::find(const std::string& name) const {
  auto it = sections_.find(name);
  return it == sections_.end() ? nullptr : &it->second;
}

// Value forms, checked in this order on the text after the delimiter:
//  - three double quotes or a backtick open a raw value that ends at the last closing
//    quote of the line where it is found; lines between are kept whole, joined by "\n";
//  - otherwise the value is trimmed; a trailing backslash is dropped and the next line,
//    trimmed, is appended directly (no separator: a blank wanted between the parts is
//    written before the backslash); a blank line or the end of the file ends the value;
//  - finally one pair of enclosing double or single quotes is removed.
std::optional<IniFile::ParseError> IniFile::parse(const std::string& text,
                                                  const std::string& name) {
  const std::vector<std::string> lines = splitLines(text);
  std::string section;  // the leading unnamed section until the first header
  for (size_t i = 0; i < lines.size(); ++i) {
    const int lineNo = static_cast<int>(i) + 1;
    const std::string line = trimLeft(lines[i]);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;

    if (line[0] == '[') {
      size_t close = line.rfind(']');
      if (close == std::string::npos) return ParseError{name, lineNo, "section header without ']'"};
      // An empty name, "[]", reopens the leading unnamed section.
      section = lower(trim(line.substr(1, close - 1)));
      open(section);
      continue;
    }

    size_t delim = line.find_first_of("=:");
    if (delim == std::string::npos) return ParseError{name, lineNo, "key line without '=' or ':'"};
    std::string key = lower(trim(line.substr(0, delim)));
    if (key.empty()) return ParseError{name, lineNo, "key line without a key name"};

    std::string value = trimLeft(line.substr(delim + 1));
    std::string closer;
    if (value.compare(0, 3, "\"\"\"") == 0) {
      closer = "\"\"\"";
    } else if (!value.empty() && value[0] == '`') {
      closer = "`";
    }

    if (!closer.empty()) {
      std::string rest = value.substr(closer.size());
      size_t end = rest.rfind(closer);
      if (end != std::string::npos) {
        value = rest.substr(0, end);
      } else {
        value = rest + "\n";
        bool closed = false;
        while (++i < lines.size()) {
          end = lines[i].rfind(closer);
          if (end != std::string::npos) {
            value += lines[i].substr(0, end);
            closed = true;
            break;
          }
          value += lines[i] + "\n";
        }
        if (!closed) return ParseError{name, lineNo, "value without its closing " + closer};
      }
    } else {
      value = trim(value);
      if (!value.empty() && value.back() == '\\') {
        value.pop_back();
        while (i + 1 < lines.size()) {
          std::string next = trim(lines[++i]);
          if (next.empty()) break;
          value += next;
          if (value.back() != '\\') break;
          value.pop_back();
        }
      }
      if (enclosedIn(value, '"') || enclosedIn(value, '\''))
        value = value.substr(1, value.size() - 2);
    }

    Section& sec = open(section);
    if (sec.values.find(key) == sec.values.end()) sec.order.push_back(key);
    sec.values[key] = std::move(value);
    sec.origins[key] = Origin{name, lineNo};
  }
  return std::nullopt;
}

std::optional<IniFile::ParseError> IniFile::readInto(const std::string& path, bool missingIsError) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (st.type() == std::filesystem::file_type::not_found) {
    if (!missingIsError) return std::nullopt;
    return ParseError{path, 0,
                      std::make_error_code(std::errc::no_such_file_or_directory).message()};
  }
  if (ec) return ParseError{path, 0, ec.message()};

  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return ParseError{path, 0, std::strerror(errno)};
  std::string text;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // A directory opens on some systems and fails only at the read.
  int readErr = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (readErr) return ParseError{path, 0, std::strerror(readErr)};
  return parse(text, path);
}

std::optional<IniFile::ParseError> IniFile::loadFiles(const std::vector<std::string>& paths) {
  IniFile next = *this;
  for (const std::string& path : paths)
    if (auto err = next.readInto(path, false)) return err;
  *this = std::move(next);
  return std::nullopt;
}

std::optional<IniFile::ParseError> IniFile::loadFile(const std::string& path) {
  IniFile next = *this;
  if (auto err = next.readInto(path, true)) return err;
  *this = std::move(next);
  return std::nullopt;
}

std::optional<IniFile::ParseError> IniFile::loadText(const std::string& text,
                                                     const std::string& name) {
  IniFile next = *this;
  if (auto err = next.parse(text, name)) return err;
  *this = std::move(next);
  return std::nullopt;
}

bool IniFile::hasSection(const std::string& section) const {
  return find(lower(section)) != nullptr;
}

bool IniFile::has(const std::string& section, const std::string& key) const {
  const Section* sec = find(lower(section));
  return sec && sec->values.count(lower(key)) > 0;
}

std::optional<IniFile::Origin> IniFile::origin(const std::string& section,
                                               const std::string& key) const {
  const Section* sec = find(lower(section));
  if (!sec) return std::nullopt;
  auto it = sec->origins.find(lower(key));
  if (it == sec->origins.end()) return std::nullopt;
  return it->second;
}

std::string IniFile::get(const std::string& section, const std::string& key) const {
  const std::string s = lower(section), k = lower(key);
  const Section* sec = find(s);
  if (!sec) return std::string();
  auto it = sec->values.find(k);
  if (it == sec->values.end()) return std::string();
  return resolve(s, k, it->second);
}

// Each round replaces every reference it can resolve, reading the referenced raw value:
// first from the same section (unless it is the key being read), then from the leading
// unnamed section. A reference that resolves nowhere stays as written and does not stop
// the others from being replaced.
std::string IniFile::resolve(const std::string& section, const std::string& key,
                             std::string value) const {
  const Section* own = find(section);
  const Section* leading = find("");
  auto lookup = [&](const std::string& name) -> const std::string* {
    if (own && name != key) {
      auto it = own->values.find(name);
      if (it != own->values.end()) return &it->second;
    }
    if (leading && !(section.empty() && name == key)) {
      auto it = leading->values.find(name);
      if (it != leading->values.end()) return &it->second;
    }
    return nullptr;
  };

  for (int round = 0; round < kMaxReferenceRounds; ++round) {
    std::string out;
    bool replaced = false;
    size_t pos = 0;
    for (size_t at = value.find("%("); at != std::string::npos; at = value.find("%(", at + 1)) {
      size_t close = value.find(')', at + 2);
      if (close == std::string::npos) break;
      if (close == at + 2 || close + 1 >= value.size() || value[close + 1] != 's') continue;
      const std::string* target = lookup(lower(value.substr(at + 2, close - at - 2)));
      if (!target) continue;
      out.append(value, pos, at - pos);
      out += *target;
      pos = close + 2;
      at = close + 1;
      replaced = true;
    }
    if (!replaced) break;
    out.append(value, pos, std::string::npos);
    if (out.size() > kMaxResolvedSize) break;
    value = std::move(out);
  }
  return value;
}

std::vector<std::string> IniFile::sections() const {
  std::vector<std::string> out;
  if (sections_.count("")) out.push_back("");
  for (const std::string& s : sectionOrder_)
    if (!s.empty()) out.push_back(s);
  return out;
}

std::vector<std::string> IniFile::keys(const std::string& section) const {
  const Section* sec = find(lower(section));
  return sec ? sec->order : std::vector<std::string>();
}

std::optional<long long> parseIniInt(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  if (text.size() - i >= 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  } else if (text.size() - i >= 2 && text[i] == '0') {
    base = 8;
    ++i;
  }
  if (i >= text.size()) return std::nullopt;

  // Accumulated as a negative number so that the smallest value fits.
  long long value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    if (value < (LLONG_MIN + digit) / base) return std::nullopt;
    value = value * base - digit;
  }
  if (!negative) {
    if (value == LLONG_MIN) return std::nullopt;
    value = -value;
  }
  return value;
}

}  // namespace tovrik
