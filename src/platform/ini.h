// An INI reader for the configuration dialect of the controller: "#"/";" comments,
// case-folded section and key names, "=" or ":" delimiters, quoted values, backslash
// continuation, triple-quote and backtick multi-line values, %(name)s references with a
// fallback to the leading unnamed section, and several files merged in order.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovrik {

class IniFile {
 public:
  // Where a load failed: the file, its 1-based line and what was wrong. Line 0 means the
  // file could not be read at all; the message is then the system's error text.
  struct ParseError {
    std::string file;
    int line = 0;
    std::string message;
  };

  // Reads the files in order, each merged over what came before (a key present in both
  // takes the later value). A missing file is skipped. Returns the first failure; on a
  // failure nothing of this call is kept.
  std::optional<ParseError> loadFiles(const std::vector<std::string>& paths);
  // Like loadFiles with one file, except that a missing file is a failure.
  std::optional<ParseError> loadFile(const std::string& path);
  // Parses one text as if it were a file named `name`, merged over what came before.
  std::optional<ParseError> loadText(const std::string& text, const std::string& name = "");

  // The leading unnamed section is named "". Names are matched without regard to case.
  bool hasSection(const std::string& section) const;
  bool has(const std::string& section, const std::string& key) const;
  // The value with references resolved; empty text when absent.
  std::string get(const std::string& section, const std::string& key) const;
  // Section names (lower-cased) in order of first appearance, "" first when present.
  std::vector<std::string> sections() const;
  // Key names (lower-cased) of a section in order of first appearance.
  std::vector<std::string> keys(const std::string& section) const;

  // Where a key got its value: the file as it was named to the load, and the 1-based line
  // of its key line.
  struct Origin {
    std::string file;
    int line = 0;
  };
  // The origin of `section`/`key`, or nothing when the key is absent.
  std::optional<Origin> origin(const std::string& section, const std::string& key) const;

 private:
  struct Section {
    std::vector<std::string> order;
    std::map<std::string, std::string> values;
    std::map<std::string, Origin> origins;
  };
  Section& open(const std::string& name);
  const Section* find(const std::string& name) const;
  std::optional<ParseError> parse(const std::string& text, const std::string& name);
  std::optional<ParseError> readInto(const std::string& path, bool missingIsError);
  std::string resolve(const std::string& section, const std::string& key, std::string value) const;

  std::vector<std::string> sectionOrder_;
  std::map<std::string, Section> sections_;
};

// Integer forms of the configuration: decimal, 0x hex, leading-0 octal, optional sign.
std::optional<long long> parseIniInt(const std::string& text);

}  // namespace tovrik
