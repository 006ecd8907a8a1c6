// Command-line flags in the familiar single-dash style: -name=value, --name=value,
// -name value, and bare booleans. Flags keep their registration order in the usage text.
// Parsing stops at the first argument that is not a flag, or after "--".
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace tovrik {

class FlagSet {
 public:
  explicit FlagSet(std::string programName);

  void boolVar(bool* target, const std::string& name, bool value, const std::string& usage);
  void stringVar(std::string* target, const std::string& name, const std::string& value,
                 const std::string& usage);
  void intVar(int* target, const std::string& name, int value, const std::string& usage);
  // A flag of its own kind: `set` takes the text given on the command line and returns an
  // error to reject it; `show` gives the current value as text (its value at registration
  // is the default shown in the usage).
  void var(const std::string& name, const std::string& usage,
           std::function<Error(const std::string&)> set, std::function<std::string()> show);

  enum class Outcome { kOk, kHelp, kError };
  struct ParseResult {
    Outcome outcome = Outcome::kOk;
    std::string message;  // what went wrong, empty for kOk and kHelp
  };
  // Parses the arguments (without the program name).
  ParseResult parse(const std::vector<std::string>& args);
  // Arguments left after the flags.
  const std::vector<std::string>& rest() const { return rest_; }

  // "Usage of <program>:" followed by every flag with its type, help text and default.
  std::string usage() const;

 private:
  enum class Kind { kBool, kString, kInt, kValue };
  struct Flag {
    std::string name, usage, defaultText;
    Kind kind;
    std::function<Error(const std::string&)> set;
  };
  Flag* find(const std::string& name);
  void add(Flag flag);

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace tovrik
