// The configuration file: name derivation from the program's own name, loading over
// "formular.ini", the global settings and the overrides of flag values.
#include "config.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "logs.h"
#include "platform/text.h"

namespace tovrik {

Config appCfg;
IniFile ini_file;

namespace {

constexpr const char* kFormularFile = "formular.ini";

// An empty `dir` leaves the name relative to the process's working directory.
std::string inDir(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : (std::filesystem::path(dir) / name).string();
}

// `section`/`key` as an int when it is an integer form that fits one.
std::optional<int> iniInt(const IniFile& ini, const std::string& section, const std::string& key) {
  // The range is tested before narrowing, so 3000000000 counts as no value instead of wrapping to
  // a negative int.
  auto v = parseIniInt(ini.get(section, key));
  if (!v || *v < INT_MIN || *v > INT_MAX) return std::nullopt;
  return static_cast<int>(*v);
}

// A key present but blank counts as missing, so a setting read through here can't be configured as
// empty.
std::string textOr(const IniFile& ini, const std::string& key, const char* fallback) {
  std::string v = ini.get("common", key);
  return v.empty() ? fallback : v;
}

}  // namespace

// Pure text work, no file is touched: "C:\bin\a-b-2.exe" gives "a-b-2.exe", "a-b-2", "a-b" and
// "a-b.ini". Only the last dash and what follows it are cut.
ConfigNameStages configFileName(const std::string& invokedAs) {
  ConfigNameStages st;
  size_t slash = invokedAs.find_last_of("/\\");
  st.base = slash == std::string::npos ? invokedAs : invokedAs.substr(slash + 1);
  size_t dot = st.base.rfind('.');
  // A dot or dash in first position is kept, otherwise the name would shrink to nothing.
  st.noExt = dot != std::string::npos && dot > 0 ? st.base.substr(0, dot) : st.base;
  size_t dash = st.noExt.rfind('-');
  st.noSuffix = dash != std::string::npos && dash > 0 ? st.noExt.substr(0, dash) : st.noExt;
  st.fileName = st.noSuffix + ".ini";
  return st;
}

// Returns the message to show on failure, nullopt on success.
std::optional<std::string> loadConfigFiles(IniFile& into, const std::string& dir,
                                           const std::string& fileName) {
  const std::string path = inDir(dir, fileName);
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec || st.type() == std::filesystem::file_type::not_found ||
      st.type() == std::filesystem::file_type::directory)
    return joinSpaced("启动失败，缺少配置文件:", path);

  // Both files are loaded into a copy, so a failure in either leaves `into` as it was. The shared
  // file goes first because the program's own file is merged over it.
  IniFile loaded = into;
  auto err = loaded.loadFiles({inDir(dir, kFormularFile)});
  if (!err) err = loaded.loadFile(path);
  if (err) {
    if (err->line == 0)
      return sprintf("启动失败，配置文件无法读取: %s: %s", err->file, err->message);
    return sprintf("启动失败，配置文件格式错误: %s:%d: %s", err->file, err->line, err->message);
  }
  into = std::move(loaded);
  return std::nullopt;
}

void loadIniFile(const std::string& invokedAs) {
  ConfigNameStages st = configFileName(invokedAs);
  consolePrintln(st.base);
  consolePrintln(st.noExt);
  consolePrintln(st.noSuffix);
  consolePrintln(st.fileName);
  if (auto failure = loadConfigFiles(ini_file, "", st.fileName)) {
    consolePrintln(*failure);
    std::exit(1);
  }
}

Config configFromIni(const IniFile& ini, const std::string& workDir) {
  Config cfg;
  cfg.dir4Log = textOr(ini, "dirLogs", "logs/");
  cfg.dir4Dat = textOr(ini, "dirData", "data/");

  // Other tasks write into it later and report their own failures; nothing to do here.
  std::error_code ec;
  // `workDir` serves only to create the directory; the paths stored in `cfg` do not include it.
  std::filesystem::create_directories(std::filesystem::path(workDir) / cfg.dir4Dat, ec);

  cfg.file_pl = (std::filesystem::path(cfg.dir4Dat) / "pl.csv").lexically_normal().string();
  cfg.file_tq = (std::filesystem::path(cfg.dir4Dat) / "tq.csv").lexically_normal().string();
  DLOG_PRINTLN("-------------cfig:", cfg.file_pl, cfg.file_tq);

  // An absent or malformed number keeps the default of 5; zero and negative values are taken as
  // written.
  if (auto n = iniInt(ini, "common", "txErrMaxTimes")) cfg.txErrMaxTimes = *n;
  cfg.ip1245 = ini.get("common", "ip1245");
  cfg.overrides = flagOverridesFrom(ini);
  return cfg;
}

FlagOverrides flagOverridesFrom(const IniFile& ini) {
  FlagOverrides o;
  if (std::string addr = ini.get("redis", "addr"); !addr.empty()) o.redisAddr = addr;
  o.redisDb = iniInt(ini, "redis", "db");
  if (std::string auth = ini.get("redis", "auth"); !auth.empty()) o.redisPass = auth;
  // Tested by presence, unlike the Redis texts: an empty start-485 still overrides the flag.
  if (ini.has("", "start-485")) o.start485 = ini.get("", "start-485");
  return o;
}

RedisSettings FlagOverrides::redisOver(RedisSettings flags) const {
  if (redisAddr) flags.addr = *redisAddr;
  // Tests whether a number was configured, not its value, so database 0 replaces the flag too.
  if (redisDb) flags.db = *redisDb;
  if (redisPass) flags.pass = *redisPass;
  return flags;
}

Config InitLoadIniConfig(const std::string& invokedAs) {
  // Must run first: it fills `ini_file`, and on failure the process exits before any settings are
  // built.
  loadIniFile(invokedAs);
  return configFromIni(ini_file);
}

}  // namespace tovrik
