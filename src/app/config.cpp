// The configuration file: name derivation from the program's own name, loading over
// "formular.ini", the global settings and the overrides of flag values.
#include "app/config.h"

#include <climits>
#include <filesystem>
#include <system_error>

#include "plant/gl.h"
#include "plant/reply_decoder.h"
#include "platform/logs.h"
#include "platform/text.h"

namespace tovrik {

namespace {

// Derives the configuration file's name from the program's name, loads that file over the formula
// file into an `IniFile` and reads a `Config` out of it. `InitLoadIniConfig` runs these steps in
// order, and `configFromIni` hands each group of settings to its own reader. A file that is
// missing or malformed ends the load with a text for the caller. A bad value in a readable file
// does not: it becomes a `ConfigProblem`, and a default, or no setting, applies. Problems collect
// in `cfg.problems` and are told only when `ReportConfigProblems` is called.
constexpr const char* kFormularFile = "formular.ini";

std::string inDir(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : (std::filesystem::path(dir) / name).string();
}

// `section`/`key` as an int when it is an integer form that fits one.
std::optional<int> iniInt(const IniFile& ini, const std::string& section, const std::string& key) {
  auto v = parseIniInt(ini.get(section, key));
  // The range check comes before the narrowing cast, so 2147483648 yields nullopt instead of a
  // wrapped number.
  if (!v || *v < INT_MIN || *v > INT_MAX) return std::nullopt;
  return static_cast<int>(*v);
}

ConfigProblem problemAt(const IniFile& ini, const std::string& section, const std::string& key,
                        std::string what) {
  ConfigProblem p;
  if (auto o = ini.origin(section, key)) {
    p.file = o->file;
    p.line = o->line;
  }
  p.section = section;
  p.key = key;
  p.value = ini.get(section, key);
  p.what = std::move(what);
  return p;
}

// "host:port" or "[v6]:port" with a port from 1 to 65535 and a host.
bool isRedisAddr(const std::string& addr) {
  // Splits at the last colon, because an IPv6 host has colons of its own: "[::1]:6379" gives port
  // "6379".
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  // Refuses a bracketed host without a port: in "[::1]" the last colon follows another colon, not
  // "]". The test above guarantees `colon` is at least 1, so `colon - 1` stays in range.
  if (addr.front() == '[' && addr[colon - 1] != ']') return false;
  const std::string port = addr.substr(colon + 1);
  // Digits only, one to five of them, so `std::stoi` below can neither throw nor overflow; 99999
  // gets through here and fails the range test.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != port.npos)
    return false;
  const int n = std::stoi(port);
  return n >= 1 && n <= 65535;
}

std::string textOr(const IniFile& ini, const std::string& key, const char* fallback) {
  std::string v = ini.get("common", key);
  return v.empty() ? fallback : v;
}

// Section "history": the database file and how long each level is kept.
void historyFromIni(const IniFile& ini, Config& cfg) {
  // Asks `has` rather than testing for an empty value: a `file` key written empty must stay empty,
  // and only an absent key gets the default path.
  cfg.historyFile =
      ini.has("history", "file")
          ? ini.get("history", "file")
          : (std::filesystem::path(cfg.dir4Dat) / "history.sqlite").lexically_normal().string();
  // One row per retention window. The texts repeat the upper limit and the default, so a change to
  // either has to be made in both places.
  struct {
    const char* key;
    int* value;
    int most;
    const char* what;
  } windows[] = {
      {"rawDays", &cfg.historyRetention.rawDays, 3650, "应为1到3650的整数，沿用默认值7"},
      {"minuteDays", &cfg.historyRetention.minuteDays, 36500, "应为1到36500的整数，沿用默认值400"},
      {"hourYears", &cfg.historyRetention.hourYears, 100, "应为1到100的整数，沿用默认值10"},
  };
  for (auto& w : windows) {
    // A missing or empty key keeps the default without a report.
    if (ini.get("history", w.key).empty()) continue;
    auto n = iniInt(ini, "history", w.key);
    // Out of range leaves the field untouched: rawDays = 3651 exceeds 3650, so the default stays
    // and a problem is added.
    if (n && *n >= 1 && *n <= w.most)
      *w.value = *n;
    else
      cfg.problems.push_back(problemAt(ini, "history", w.key, w.what));
  }
}

}  // namespace

ConfigNameStages configFileName(const std::string& invokedAs) {
  ConfigNameStages st;
  // Both separators are accepted on every platform.
  size_t slash = invokedAs.find_last_of("/\\");
  st.base = slash == std::string::npos ? invokedAs : invokedAs.substr(slash + 1);
  size_t dot = st.base.rfind('.');
  // Only the last dot cuts, so "tovrik-v0.9" without an extension becomes "tovrik-v0", and the
  // dash cut below still arrives at "tovrik". Requiring `dot > 0` keeps a name such as ".tool"
  // from shrinking to nothing.
  st.noExt = dot != std::string::npos && dot > 0 ? st.base.substr(0, dot) : st.base;
  size_t dash = st.noExt.rfind('-');
  st.noSuffix = dash != std::string::npos && dash > 0 ? st.noExt.substr(0, dash) : st.noExt;
  st.fileName = st.noSuffix + ".ini";
  return st;
}

std::optional<std::string> loadConfigFiles(IniFile& into, const std::string& dir,
                                           const std::string& fileName) {
  const std::string path = inDir(dir, fileName);
  std::error_code ec;
  // The main file is checked up front because it is required, whereas the formula file may be
  // absent.
  auto st = std::filesystem::status(path, ec);
  if (ec || st.type() == std::filesystem::file_type::not_found ||
      st.type() == std::filesystem::file_type::directory)
    return joinSpaced("启动失败，缺少配置文件:", path);

  // Both loads go into a copy, so a failure in the second file cannot leave `into` half merged.
  // The main file comes last to put its values over those of the formula file.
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

Config configFromIni(const IniFile& ini, const std::string& workDir) {
  Config cfg;
  cfg.dir4Log = textOr(ini, "dirLogs", "logs/");
  cfg.dir4Dat = textOr(ini, "dirData", "data/");

  // Other tasks write into it later and report their own failures; nothing to do here.
  std::error_code ec;
  // Joining with an absolute data directory drops `workDir`, so such a directory is used as it
  // stands.
  std::filesystem::create_directories(std::filesystem::path(workDir) / cfg.dir4Dat, ec);

  // Normalizing tidies the joined path: "./data/" gives "data/pl.csv". `workDir` is not part of
  // it.
  cfg.file_pl = (std::filesystem::path(cfg.dir4Dat) / "pl.csv").lexically_normal().string();
  cfg.file_tq = (std::filesystem::path(cfg.dir4Dat) / "tq.csv").lexically_normal().string();
  DLOG_PRINTLN("-------------cfig:", cfg.file_pl, cfg.file_tq);

  // Zero is accepted. A negative or non-integer text is reported and the default stays; an empty
  // or missing key falls through both branches silently.
  if (auto n = iniInt(ini, "common", "txErrMaxTimes"); n && *n >= 0) {
    cfg.txErrMaxTimes = *n;
  } else if (!ini.get("common", "txErrMaxTimes").empty()) {
    cfg.problems.push_back(
        problemAt(ini, "common", "txErrMaxTimes", "应为不小于0的整数，沿用默认值5"));
  }
  cfg.ip1245 = ini.get("common", "ip1245");
  historyFromIni(ini, cfg);
  cfg.alarm = alarmSettingsFrom(ini, &cfg.problems);
  cfg.overrides = flagOverridesFrom(ini, &cfg.problems);
  cfg.redisSentinel = redisSentinelFrom(ini, &cfg.problems);
  for (ConfigProblem& p : decodingProblems(ini)) cfg.problems.push_back(std::move(p));
  return cfg;
}

FlagOverrides flagOverridesFrom(const IniFile& ini, std::vector<ConfigProblem>* problems) {
  auto report = [&](const char* key, const char* what) {
    // Without a `problems` list, bad values are still dropped, only unreported.
    if (problems) problems->push_back(problemAt(ini, "redis", key, what));
  };
  FlagOverrides o;
  if (std::string addr = ini.get("redis", "addr"); !addr.empty()) {
    if (isRedisAddr(addr))
      o.redisAddr = addr;
    else
      report("addr", "应为 主机:端口（端口1-65535），不使用此值");
  }
  if (!ini.get("redis", "db").empty()) {
    o.redisDb = iniInt(ini, "redis", "db");
    // "abc" is already unset here and "16" is reset, so both reach the same report below.
    if (o.redisDb && (*o.redisDb < 0 || *o.redisDb > 15)) o.redisDb.reset();
    if (!o.redisDb) report("db", "应为0到15的整数，不使用此值");
  }
  // An empty auth counts as not given, so the file cannot clear a password set by the flag.
  if (std::string auth = ini.get("redis", "auth"); !auth.empty()) o.redisPass = auth;
  if (ini.has("", "start-485")) o.start485 = ini.get("", "start-485");
  return o;
}

RedisSentinelSet redisSentinelFrom(const IniFile& ini, std::vector<ConfigProblem>* problems) {
  auto report = [&](const char* key, const char* what) {
    if (problems) problems->push_back(problemAt(ini, "redis", key, what));
  };
  const std::string list = ini.get("redis", "sentinel");
  const std::string master = ini.get("redis", "master");
  const std::string auth = ini.get("redis", "sentinel_auth");
  // Without a list Sentinel is off, and each setting that depends on it is reported as having no
  // effect.
  if (list.empty()) {
    if (!master.empty()) report("master", "没有 sentinel，不使用此值");
    if (!auth.empty()) report("sentinel_auth", "没有 sentinel，不使用此值");
    return {};
  }
  RedisSentinelSet set;
  for (std::string_view entry : splitAt(list, ",")) {
    std::string addr(trimBlanks(entry));
    if (!isRedisAddr(addr)) {
      report("sentinel", "应为 主机:端口,主机:端口,…（端口1-65535），不使用Sentinel");
      // One bad entry discards the whole list, including addresses already collected; an empty
      // `addrs` is what tells the caller that Sentinel is unused.
      return {};
    }
    set.addrs.push_back(std::move(addr));
  }
  if (master.empty()) {
    // Filed under `sentinel`, which is known to have a value, since `master` may have no line to
    // point at.
    report("sentinel", "缺少 master（Sentinel监视的主服务器名），不使用Sentinel");
    return {};
  }
  if (master.find_first_of(" \t\r\n\v\f") != std::string::npos) {
    report("master", "主服务器名不能含空白，不使用Sentinel");
    return {};
  }
  set.master = master;
  set.password = auth;
  return set;
}

AlarmSettings alarmSettingsFrom(const IniFile& ini, std::vector<ConfigProblem>* problems) {
  AlarmSettings settings;
  auto report = [&](const std::string& key, const char* what) {
    if (problems) problems->push_back(problemAt(ini, "alarm", key, what));
  };
  for (const std::string& key : ini.keys("alarm")) {
    const std::string value = ini.get("alarm", key);
    // "delay" is reserved in this section; the `continue` keeps it from being parsed as a limit,
    // so no live value of that name can be watched.
    if (key == "delay") {
      std::optional<int> n = iniInt(ini, "alarm", "delay");
      if (n && *n >= 0)
        settings.delay = std::chrono::seconds(*n);
      else
        report(key, "应为不小于0的整数秒，沿用默认值10");
      continue;
    }
    if (std::optional<AlarmLimit> limit = AlarmLimit::Parse(value))
      settings.limits[key] = *limit;
    else
      report(key, "应为 下限..上限（可省略一侧，下限不大于上限），不监视此值");
  }
  return settings;
}

std::vector<ConfigProblem> decodingProblems(const IniFile& ini) {
  std::vector<ConfigProblem> problems;
  for (const std::string& section : ini.sections()) {
    // `rfind` with position 0 tests for the prefix only, without searching the rest of the name.
    if (section.rfind("kzb:", 0) != 0) continue;
    for (std::string& doubt : BpqFcDoubts(ini.get(section, "bpqFc")))
      problems.push_back(problemAt(ini, section, "bpqFc", doubt));
    // Builds the keys "res40" to "res47", as `%x` writes the code in hex. One header may raise
    // several doubts, each becoming a problem at the same place.
    for (int fc = 0x40; fc <= 0x47; ++fc) {
      const std::string key = sprintf("res%x", fc);
      const std::string header = ini.get(section, key);
      if (header.empty()) continue;  // no header for that code
      for (std::string& doubt : ResHdrDoubts(header))
        problems.push_back(problemAt(ini, section, key, doubt));
    }
  }
  for (const std::string& key : ini.keys("formular")) {
    const std::string formula = ini.get("formular", key);
    if (formula.empty()) continue;  // an empty formula is no formula
    for (std::string& doubt : FormularDoubts(formula))
      problems.push_back(problemAt(ini, "formular", key, doubt));
  }
  return problems;
}

std::string ConfigProblem::text() const {
  return sprintf("配置值错误: %s:%d [%s] %s = %s: %s", file, line, section, key, value, what);
}

void ReportConfigProblems(const std::vector<ConfigProblem>& problems) {
  for (const ConfigProblem& p : problems) {
    consolePrintln(p.text());
    LOGERR_PRINTLN(p.text());
  }
}

RedisSettings FlagOverrides::redisOver(RedisSettings flags) const {
  // Works on its own copy of the flags and replaces only what the file set: with just an address
  // in the file, the flag's database and password remain.
  if (redisAddr) flags.addr = *redisAddr;
  if (redisDb) flags.db = *redisDb;
  if (redisPass) flags.pass = *redisPass;
  return flags;
}

std::optional<std::string> InitLoadIniConfig(const std::string& invokedAs, IniFile& ini,
                                             Config& cfg) {
  ConfigNameStages st = configFileName(invokedAs);
  // Printed before loading, so the console shows which name was derived even when the file turns
  // out to be missing.
  consolePrintln(st.base);
  consolePrintln(st.noExt);
  consolePrintln(st.noSuffix);
  consolePrintln(st.fileName);
  if (auto failure = loadConfigFiles(ini, "", st.fileName)) return failure;
  // Reached only after a successful load, so a failure leaves `cfg` alone.
  cfg = configFromIni(ini);
  return std::nullopt;
}

}  // namespace tovrik
