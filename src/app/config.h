// The configuration file: its name derived from the program's own name, merged over
// "formular.ini", and the settings read from it into a `Config`.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/ini.h"
#include "platform/redis_sentinel.h"
#include "services/alarm_limits.h"
#include "services/history_store.h"

namespace tovrik {

// Values of the file that replace flag values; unset ones leave the flag's in force.
struct FlagOverrides {
  std::optional<std::string> redisAddr;  // section "redis", key addr, when not empty
  std::optional<int> redisDb;            // key db, when it reads as an integer
  std::optional<std::string> redisPass;  // key auth, when not empty
  // The leading section's start-485, even when empty: the bus master then refuses it
  // loudly rather than running on an address list the operator did not write.
  std::optional<std::string> start485;

  // `flags` with the file's Redis values put in.
  RedisSettings redisOver(RedisSettings flags) const;
};

// A value of the configuration that cannot be right, found at load: where it stands, what
// it is, and what applies instead.
struct ConfigProblem {
  std::string file;
  int line = 0;
  std::string section, key, value;
  std::string what;  // what is wrong and what applies
  // "配置值错误: <file>:<line> [<section>] <key> = <value>: <what>"
  std::string text() const;
};

struct Config {
  int txErrMaxTimes = 5;
  std::string ip1245;
  std::string file_pl;  // dir4Dat joined with "pl.csv"
  std::string file_tq;  // dir4Dat joined with "tq.csv"
  std::string dir4Dat;  // as configured
  std::string dir4Log;  // as configured
  // The database of history, alarms and events: [history] file, by default dir4Dat joined
  // with "history.sqlite"; empty when the file is configured empty (no database).
  std::string historyFile;
  HistoryRetention historyRetention;  // [history] rawDays, minuteDays, hourYears
  AlarmSettings alarm;                // section "alarm"
  FlagOverrides overrides;
  RedisSentinelSet redisSentinel;       // no addrs: Redis at the address, not through Sentinel
  std::vector<ConfigProblem> problems;  // reported once the logs are set up
};

// "tovrik-v0.9.exe" -> {"tovrik-v0.9.exe", "tovrik-v0.9", "tovrik", "tovrik.ini"}: the four
// stages of the name derivation (base name, cut at the last ".", cut at the last "-", with
// ".ini"), the last one being the file name. A "." or "-" in first place is never a cut.
struct ConfigNameStages {
  std::string base, noExt, noSuffix, fileName;
};
ConfigNameStages configFileName(const std::string& invokedAs);

// Loads the configuration file derived from `invokedAs` (argv[0]) into `ini`, printing the
// name stages on the console, and creates `cfg` from it, the file's overrides of the Redis
// flags and of `start-485` included (the caller puts them in force). When the file is
// missing or cannot be read: the console line that ends the start-up, and `ini` and `cfg`
// are left as they were.
std::optional<std::string> InitLoadIniConfig(const std::string& invokedAs, IniFile& ini,
                                             Config& cfg);

// ---- the steps behind the two calls above, each usable on its own ----------------------

// Loads "formular.ini" (may be missing) and then `fileName` (must exist), both in
// directory `dir` ("" for the working directory), into `into`. Returns the console line
// that ends the start-up when that fails; `into` is then left unchanged.
std::optional<std::string> loadConfigFiles(IniFile& into, const std::string& dir,
                                           const std::string& fileName);

// The settings of `ini` (section "common" and the overrides), with the data directory
// created; a relative data directory is taken from `workDir` ("" for the working directory)
// but kept in the Config exactly as configured.
Config configFromIni(const IniFile& ini, const std::string& workDir = "");

// The configuration file wins over the flags: section "redis" (addr, db, auth) over the
// Redis settings, and a leading-section `start-485` over the flag's. An address without a
// port or with a port outside 1-65535, and a database that is not an integer from 0 to 15,
// are not applied; with `problems` they are added there.
FlagOverrides flagOverridesFrom(const IniFile& ini, std::vector<ConfigProblem>* problems = nullptr);

// Section "redis", keys sentinel ("host:port,host:port,…"), master (the name the sentinels
// monitor it under) and sentinel_auth (their password), with the db and auth of the master
// left to the overrides above. A list with a bad entry, a list without a master's name or a
// name with white space in it leaves Sentinel unused; with `problems` they are added there,
// and so are a master or sentinel_auth without a list.
RedisSentinelSet redisSentinelFrom(const IniFile& ini,
                                   std::vector<ConfigProblem>* problems = nullptr);

// Values that cannot be right in the decoding sections: inverter entries a boiler passes
// over and reply-header items not read as they are written (keys bpqFc and res40 to res47
// of every "kzb:" section), and correction operations that do nothing (section
// "formular"). Nothing changes how they are used; they are reported.
std::vector<ConfigProblem> decodingProblems(const IniFile& ini);

// The section "alarm": "delay" in whole seconds, every other key a live-value key with its
// range ("300..950", "..950", "300.."). Entries that cannot be read are left out and added
// to `problems`.
AlarmSettings alarmSettingsFrom(const IniFile& ini, std::vector<ConfigProblem>* problems = nullptr);

// Each problem as a console line and an error-log record.
void ReportConfigProblems(const std::vector<ConfigProblem>& problems);

}  // namespace tovrik
