// Flag parsing: each argument is matched against the table; an unknown flag, a value the
// flag rejects or a request for help ends the parse with an outcome the caller acts on.
#include "platform/flags.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace tovrik {
namespace {

bool parseBoolText(const std::string& s, bool& out) {
  static const char* const yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const no[] = {"0", "f", "F", "FALSE", "false", "False"};
  // The comma expression stores the result and then returns true; out stays untouched when no
  // spelling matches.
  for (const char* y : yes)
    if (s == y) return out = true, true;
  for (const char* n : no)
    if (s == n) return out = false, true;
  return false;
}

// Integers as the command line takes them: decimal, 0x hex, 0 octal, 0b binary, a sign.
bool parseIntText(const std::string& s, int& out) {
  // Reads the sign, then the base prefix, then the digits into a wider type, and writes out only
  // once the whole text has proved valid and in range.
  if (s.empty()) return false;
  size_t i = 0;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  int base = 10;
  // The length test leaves a lone "0" to the decimal case. A bare "0x" passes here but has no
  // digits left and is refused below.
  if (s.size() > i + 1 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  } else if (s.size() > i + 1 && s[i] == '0' && (s[i + 1] == 'b' || s[i + 1] == 'B')) {
    base = 2;
    i += 2;
  } else if (s.size() > i + 1 && s[i] == '0') {
    base = 8;
    i += 1;
  }
  if (i >= s.size()) return false;
  long long v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    // Letters are decoded before the base is known to allow them, so this one test rejects "12a"
    // in decimal as well as "08" in octal.
    if (d >= base) return false;
    v = v * base + d;
    // The limit is one above INT_MAX so that the magnitude of INT_MIN gets through; checking at
    // each digit also keeps v from overflowing on long input. The final range test then refuses a
    // positive 2147483648.
    if (v > static_cast<long long>(INT_MAX) + 1) return false;
  }
  if (negative) v = -v;
  if (v < INT_MIN || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

FlagSet::FlagSet(std::string programName) : program_(std::move(programName)) {}

void FlagSet::add(Flag flag) { flags_.push_back(std::move(flag)); }

// The first match wins, so a second flag registered under the same name is never reached. The
// pointer leads into flags_ and may dangle after a later add.
FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

void FlagSet::boolVar(bool* target, const std::string& name, bool value,
                      const std::string& usage) {
  *target = value;
  // The setter keeps the raw target pointer, so the variable must outlive every parse. A false
  // default is stored as empty text, which usage leaves out.
  add({name, usage, value ? "true" : "", Kind::kBool, [target](const std::string& s) {
         bool b;
         if (!parseBoolText(s, b)) return Error::make("parse error");
         *target = b;
         return Error();
       }});
}

void FlagSet::stringVar(std::string* target, const std::string& name, const std::string& value,
                        const std::string& usage) {
  *target = value;
  add({name, usage, value.empty() ? "" : quoted(value), Kind::kString,
       [target](const std::string& s) {
         *target = s;
         return Error();
       }});
}

void FlagSet::intVar(int* target, const std::string& name, int value, const std::string& usage) {
  *target = value;
  // A default of 0 is stored as empty text, so usage shows no default for it.
  add({name, usage, value == 0 ? "" : std::to_string(value), Kind::kInt,
       [target](const std::string& s) {
         int v;
         if (!parseIntText(s, v)) return Error::make("parse error");
         *target = v;
         return Error();
       }});
}

void FlagSet::var(const std::string& name, const std::string& usage,
                  std::function<Error(const std::string&)> set,
                  std::function<std::string()> show) {
  // show runs once, at registration, so usage keeps printing the value from that moment even after
  // set has changed it.
  add({name, usage, show(), Kind::kValue, std::move(set)});
}

FlagSet::ParseResult FlagSet::parse(const std::vector<std::string>& args) {
  // Flags are applied as they are met, so an error midway leaves the earlier targets changed and
  // rest_ empty.
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" counts as a positional argument, and like any other it ends the flags; whatever
    // follows goes to rest_ unread.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the flags
      ++i;
      break;
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return {Outcome::kError, "bad flag syntax: " + a};
    std::string value;
    bool hasValue = false;
    // Only the first '=' splits, so "-a=b=c" gives a the value "b=c", and "-a=" passes an empty
    // value instead of taking the next argument.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    Flag* flag = find(name);
    if (!flag) {
      // Checked only after the table, so a program that registers its own "help" or "h" flag gets
      // that one.
      if (name == "help" || name == "h") return {Outcome::kHelp, ""};
      return {Outcome::kError, "flag provided but not defined: -" + name};
    }
    if (flag->kind == Kind::kBool) {
      // A bool flag never takes the next argument: in "-v false" it becomes true, and "false" ends
      // the flags as the first positional.
      if (!hasValue) value = "true";
      if (Error e = flag->set(value))
        return {Outcome::kError, "invalid boolean value " + quoted(value) + " for -" + name +
                                     ": " + e.text()};
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return {Outcome::kError, "flag needs an argument: -" + name};
      // The next argument is taken whatever it looks like, so "-n -5" gives n the value -5.
      value = args[++i];
    }
    if (Error e = flag->set(value))
      return {Outcome::kError,
              "invalid value " + quoted(value) + " for flag -" + name + ": " + e.text()};
  }
  rest_.assign(args.begin() + static_cast<long>(i), args.end());
  return {};
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& f : flags_) {
    out += "  -" + f.name;
    switch (f.kind) {
      case Kind::kBool: break;
      case Kind::kString: out += " string"; break;
      case Kind::kInt: out += " int"; break;
      case Kind::kValue: out += " value"; break;
    }
    // The description goes on its own indented line, and line breaks inside it repeat the indent
    // to keep the column.
    out += "\n    \t";
    for (char c : f.usage) {
      out += c;
      if (c == '\n') out += "    \t";
    }
    if (!f.defaultText.empty()) out += " (default " + f.defaultText + ")";
    out += "\n";
  }
  return out;
}

}  // namespace tovrik
