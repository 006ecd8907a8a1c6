// The configuration file: name derivation, loading over "formular.ini", the settings read
// into Config and the overrides of flag values.
#include "app/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/tempdir.h"

namespace tovrik {
namespace {

namespace fs = std::filesystem;

struct NameCase {
  std::string invokedAs;
  ConfigNameStages want;
};

class ConfigName : public ::testing::TestWithParam<NameCase> {};

// The stages build on each other: directories are cut off, then one extension, then the part from
// the last dash on, and finally ".ini" is added. Checking each of them shows which step went
// wrong.
TEST_P(ConfigName, GoesThroughTheFourStages) {
  const NameCase& c = GetParam();
  ConfigNameStages got = configFileName(c.invokedAs);
  EXPECT_EQ(got.base, c.want.base);
  EXPECT_EQ(got.noExt, c.want.noExt);
  EXPECT_EQ(got.noSuffix, c.want.noSuffix);
  EXPECT_EQ(got.fileName, c.want.fileName);
}

// Both slash kinds separate directories, and dots or dashes in directory names do not matter. Only
// the last dash counts, so "a-b-c" becomes "a-b", and a dot or dash at the very start is kept
// because cutting there would leave no name. For "tovrik-v0.9.1.exe" only ".exe" goes in the
// extension step; the rest of the version leaves with the dash.
INSTANTIATE_TEST_SUITE_P(
    Names, ConfigName,
    ::testing::Values(
        NameCase{"tovrik.exe", {"tovrik.exe", "tovrik", "tovrik", "tovrik.ini"}},
        NameCase{"tovrik-v0.9.1.exe",
                 {"tovrik-v0.9.1.exe", "tovrik-v0.9.1", "tovrik", "tovrik.ini"}},
        NameCase{"tovrik", {"tovrik", "tovrik", "tovrik", "tovrik.ini"}},
        NameCase{".hidden.exe", {".hidden.exe", ".hidden", ".hidden", ".hidden.ini"}},
        NameCase{".hidden", {".hidden", ".hidden", ".hidden", ".hidden.ini"}},
        NameCase{"-x.exe", {"-x.exe", "-x", "-x", "-x.ini"}},
        NameCase{"a-b-c", {"a-b-c", "a-b-c", "a-b", "a-b.ini"}},
        NameCase{"/opt/plant.d/bin/tovrik-v2", {"tovrik-v2", "tovrik-v2", "tovrik", "tovrik.ini"}},
        NameCase{"./tovrik", {"tovrik", "tovrik", "tovrik", "tovrik.ini"}},
        NameCase{"C:\\plant-1\\tovrik-v0.9.exe",
                 {"tovrik-v0.9.exe", "tovrik-v0.9", "tovrik", "tovrik.ini"}},
        NameCase{"D:\\x/y\\boiler.exe", {"boiler.exe", "boiler", "boiler", "boiler.ini"}}));

// ---- loading the two files ---------------------------------------------------------------

TEST(ConfigFiles, ProgramFileWinsOverFormular) {
  test::TempDir dir;
  dir.write("formular.ini", "[formular]\nt1 = x/10\n[common]\ntxErrMaxTimes = 3\nip1245 = a\n");
  // Section and key are spelled in another case than in formular.ini, so the override works only
  // if names are matched without regard to case. Keys that this file does not mention keep the
  // values from formular.ini.
  dir.write("tovrik.ini", "[Common]\nTxErrMaxTimes = 7\n");
  IniFile ini;
  auto failure = loadConfigFiles(ini, dir.path(), "tovrik.ini");
  ASSERT_FALSE(failure) << *failure;
  EXPECT_EQ(ini.get("common", "txErrMaxTimes"), "7");
  EXPECT_EQ(ini.get("common", "ip1245"), "a");
  EXPECT_EQ(ini.get("formular", "t1"), "x/10");
}

TEST(ConfigFiles, FormularMayBeMissing) {
  test::TempDir dir;
  // The key stands before any section header and is therefore looked up under the empty section
  // name. With formular.ini absent, loading still succeeds.
  dir.write("tovrik.ini", "start-485 = COM2:1\n");
  IniFile ini;
  auto failure = loadConfigFiles(ini, dir.path(), "tovrik.ini");
  ASSERT_FALSE(failure) << *failure;
  EXPECT_EQ(ini.get("", "start-485"), "COM2:1");
}

TEST(ConfigFiles, MissingOrDirectoryNamedFileIsTheMissingMessage) {
  test::TempDir dir;
  dir.write("formular.ini", "[formular]\nt1 = 1\n");
  IniFile ini;
  // Filled beforehand so that the end of the test can tell whether a failed load touches what the
  // object already held.
  ASSERT_FALSE(ini.loadText("[keep]\nk = v\n"));

  auto failure = loadConfigFiles(ini, dir.path(), "tovrik.ini");
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, "启动失败，缺少配置文件: " + dir.file("tovrik.ini"));

  // A directory under the program file's name gives the same message as no file at all. For
  // formular.ini a directory is reported differently, as unreadable.
  fs::create_directory(dir.file("tovrik.ini"));
  failure = loadConfigFiles(ini, dir.path(), "tovrik.ini");
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, "启动失败，缺少配置文件: " + dir.file("tovrik.ini"));

  EXPECT_FALSE(ini.hasSection("formular"));  // nothing of a failed load is kept
  EXPECT_EQ(ini.get("keep", "k"), "v");
}

TEST(ConfigFiles, MalformedFileNamesFileAndLine) {
  test::TempDir dir;
  // The second row has no equals sign, which is what makes it malformed and gives the ":2" in the
  // message.
  dir.write("tovrik.ini", "[common]\ndirData data/\n");
  IniFile ini;
  auto failure = loadConfigFiles(ini, dir.path(), "tovrik.ini");
  ASSERT_TRUE(failure);
  // rfind with position 0 tests for a prefix, so the parser's own wording after the place is left
  // open.
  EXPECT_EQ(failure->rfind("启动失败，配置文件格式错误: " + dir.file("tovrik.ini") + ":2: ", 0), 0u)
      << *failure;

  // The program file is made valid first, so that the next failure can come only from
  // formular.ini.
  dir.write("tovrik.ini", "[common]\n");
  dir.write("formular.ini", "[formular\n");
  failure = loadConfigFiles(ini, dir.path(), "tovrik.ini");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->rfind("启动失败，配置文件格式错误: " + dir.file("formular.ini") + ":1: ", 0),
            0u)
      << *failure;
}

TEST(ConfigFiles, UnreadableFormularIsTheUnreadableMessage) {
  test::TempDir dir;
  dir.write("tovrik.ini", "[common]\n");
  // An existing entry that cannot be read as a file is a failure, although a missing formular.ini
  // is accepted.
  fs::create_directory(dir.file("formular.ini"));
  IniFile ini;
  auto failure = loadConfigFiles(ini, dir.path(), "tovrik.ini");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->rfind("启动失败，配置文件无法读取: " + dir.file("formular.ini") + ": ", 0), 0u)
      << *failure;
}

// ---- settings ------------------------------------------------------------------------------

Config settingsOf(const std::string& text, const test::TempDir& work) {
  // The text is loaded under the name "t.ini", which is how reported problems refer to it.
  // Relative directories are resolved against the work directory, and configFromIni also creates
  // the data directory there.
  IniFile ini;
  auto err = ini.loadText(text, "t.ini");
  EXPECT_FALSE(err) << err->message;
  return configFromIni(ini, work.path());
}

TEST(ConfigSettings, DefaultsWhenAbsentOrEmpty) {
  // An absent key, a key with nothing after the equals sign and a quoted empty value must all lead
  // to the same defaults, and the default data directory is created as well.
  for (const char* text : {"", "[common]\ndirLogs =\ndirData = \"\"\ntxErrMaxTimes =\n"}) {
    test::TempDir work;
    Config cfg = settingsOf(text, work);
    EXPECT_EQ(cfg.dir4Log, "logs/") << text;
    EXPECT_EQ(cfg.dir4Dat, "data/") << text;
    EXPECT_EQ(cfg.txErrMaxTimes, 5) << text;
    EXPECT_EQ(cfg.ip1245, "") << text;
    EXPECT_EQ(cfg.file_pl, "data/pl.csv") << text;
    EXPECT_EQ(cfg.file_tq, "data/tq.csv") << text;
    EXPECT_TRUE(fs::is_directory(work.file("data"))) << text;
  }
}

TEST(ConfigSettings, NamesAreCaseInsensitive) {
  test::TempDir work;
  // dirData has no trailing slash here, and joining still puts one before the file name: "d1"
  // gives "d1/pl.csv".
  Config cfg = settingsOf("[Common]\nDirData = d1\nDIRLOGS = l1/\nIP1245 = 10.0.0.2\n", work);
  EXPECT_EQ(cfg.dir4Dat, "d1");
  EXPECT_EQ(cfg.dir4Log, "l1/");
  EXPECT_EQ(cfg.ip1245, "10.0.0.2");
  EXPECT_EQ(cfg.file_pl, "d1/pl.csv");
}

TEST(ConfigSettings, DirectoryKeptAsWrittenAndFilesJoinedByPathRules) {
  test::TempDir work;
  // A semicolon after a value does not begin a comment; the rest of the row, blanks included,
  // becomes part of the directory name.
  Config cfg = settingsOf("[common]\ndirData = data/ ; comment\n", work);
  EXPECT_EQ(cfg.dir4Dat, "data/ ; comment");
  EXPECT_EQ(cfg.file_pl, "data/ ; comment/pl.csv");
  EXPECT_TRUE(fs::is_directory(work.file("data/ ; comment")));

  // The directory setting stays as typed while the file paths are normalised: "./store//day/../"
  // reduces to "store", giving "store/pl.csv".
  cfg = settingsOf("[common]\ndirData = ./store//day/../\n", work);
  EXPECT_EQ(cfg.dir4Dat, "./store//day/../");
  EXPECT_EQ(cfg.file_pl, "store/pl.csv");
  EXPECT_EQ(cfg.file_tq, "store/tq.csv");
}

TEST(ConfigSettings, DataDirectoryCreatedWithParents) {
  test::TempDir work, elsewhere;
  // An absolute directory is used as it is, not placed below the work directory.
  std::string abs = elsewhere.path() + "/a/b/c/";
  Config cfg = settingsOf("[common]\ndirData = " + abs + "\n", work);
  EXPECT_EQ(cfg.dir4Dat, abs);
  EXPECT_TRUE(fs::is_directory(abs));
  EXPECT_EQ(cfg.file_pl, elsewhere.path() + "/a/b/c/pl.csv");

  // Called only for its side effect of creating the nested directory below the work directory.
  settingsOf("[common]\ndirData = x/y/z\n", work);
  EXPECT_TRUE(fs::is_directory(work.file("x/y/z")));
}

TEST(ConfigSettings, DataDirectoryFailureIsIgnored) {
  test::TempDir work;
  // A plain file stands where a parent directory is needed, so creation must fail. The settings
  // keep the configured path regardless, and the failure does not stop loading.
  work.write("blocker", "a file where a directory should go");
  Config cfg = settingsOf("[common]\ndirData = blocker/sub/\n", work);
  EXPECT_EQ(cfg.dir4Dat, "blocker/sub/");
  EXPECT_EQ(cfg.file_pl, "blocker/sub/pl.csv");
}

TEST(ConfigSettings, TxErrMaxTimesTakesOnlyIntegersThatFit) {
  struct Case {
    const char* value;
    int want;
  };
  // The prefix decides the base: 0x0A is 10 and 010 is octal 8. Text after the digits voids the
  // value, so "7 times" gives the default 5 and not 7. 99999999999 does not fit a 32-bit int and
  // also gives 5, while 2147483647, the largest that fits, is taken.
  for (Case c : {Case{"0x0A", 10}, Case{"ten", 5}, Case{"12", 12}, Case{"010", 8}, Case{"+3", 3},
                 Case{"7 times", 5}, Case{"99999999999", 5}, Case{"2147483647", 2147483647}}) {
    test::TempDir work;
    Config cfg = settingsOf(std::string("[common]\ntxErrMaxTimes = ") + c.value + "\n", work);
    EXPECT_EQ(cfg.txErrMaxTimes, c.want) << c.value;
  }
}

// ---- overrides of flag values --------------------------------------------------------------

const RedisSettings kFlagRedis{"127.0.0.1:6379", 1, ""};

// Reads the overrides alone, without configFromIni, so no directory is created and no problem list
// is involved.
FlagOverrides overridesOf(const std::string& text) {
  IniFile ini;
  EXPECT_FALSE(ini.loadText(text, "t.ini"));
  return flagOverridesFrom(ini);
}

TEST(FlagOverrides, FileValuesWin) {
  FlagOverrides o =
      overridesOf("start-485 = COM3:1\n[Redis]\naddr = 10.0.0.5:6380\ndb = 0x2\nauth = s3cret\n");
  // redisOver lays the file's values over the flags field by field; here all three are replaced,
  // and the hexadecimal 0x2 is read as 2.
  EXPECT_EQ(o.redisOver(kFlagRedis), (RedisSettings{"10.0.0.5:6380", 2, "s3cret"}));
  EXPECT_EQ(o.start485, "COM3:1");
}

TEST(FlagOverrides, EmptyOrNonIntegerRedisValuesKeepTheFlags) {
  EXPECT_EQ(overridesOf("[redis]\naddr =\ndb = one\nauth = \"\"\n").redisOver(kFlagRedis),
            kFlagRedis);
  // Wraps to 1 in 32 bits; must not be taken.
  EXPECT_EQ(overridesOf("[redis]\ndb = 4294967297\n").redisOver({"a:1", 7, ""}).db, 7);
  // Zero is a real database number and replaces the flag's 1; it must not be mistaken for "not
  // set".
  EXPECT_EQ(overridesOf("[redis]\ndb = 0\n").redisOver(kFlagRedis).db, 0);
}

TEST(FlagOverrides, Start485FromTheLeadingSectionOnlyAndEvenWhenEmpty) {
  // start485 is optional: a key without a value still overrides with an empty string, whereas a
  // key inside another section leaves it unset.
  EXPECT_EQ(overridesOf("start-485 =\n[common]\n").start485, "");
  EXPECT_FALSE(overridesOf("[common]\nstart-485 = COM4:9\n").start485);
}

// ---- values that cannot be right -----------------------------------------------------------

// Each bad value is reported with file, line, section and key, and the default or the flag
// value stays in force; good values beside them are neither reported nor lost.
TEST(ConfigProblems, BadValuesAreReportedWhereTheyStandAndNotApplied) {
  // One configuration text, the complete list of problem messages expected from it in order, and
  // an optional check of the resulting settings.
  struct Case {
    std::string text;
    std::vector<std::string> problems;
    std::function<void(const Config&)> check;
  };
  const std::string bad = "配置值错误: t.ini:";
  // The number after "t.ini:" counts rows from 1, blank ones included, so the blank row moves
  // txErrMaxTimes from 2 to 3. Inside a value the counting differs by setting: reply-header items
  // start at 1 after the leading "2-", but bpqFc entries and formula operations start at 0. The
  // ninth inverter entry, after eight commas, is therefore item 8.
  const std::vector<Case> cases = {
      {"[common]\ntxErrMaxTimes = abc\n",
       {bad + "2 [common] txErrMaxTimes = abc: 应为不小于0的整数，沿用默认值5"},
       [](const Config& c) { EXPECT_EQ(c.txErrMaxTimes, 5); }},
      {"[common]\n\ntxErrMaxTimes = -1\n",
       {bad + "3 [common] txErrMaxTimes = -1: 应为不小于0的整数，沿用默认值5"},
       [](const Config& c) { EXPECT_EQ(c.txErrMaxTimes, 5); }},
      {"[common]\ntxErrMaxTimes = 0\n", {}, [](const Config& c) { EXPECT_EQ(c.txErrMaxTimes, 0); }},
      {"[redis]\naddr = 127.0.0.1\ndb = 3\n",
       {bad + "2 [redis] addr = 127.0.0.1: 应为 主机:端口（端口1-65535），不使用此值"},
       [](const Config& c) {
         // The rejected address leaves the flag's address in force, while the good db next to it
         // is still applied: address from the flag, db 3 from the file.
         EXPECT_EQ(c.overrides.redisOver(kFlagRedis), (RedisSettings{"127.0.0.1:6379", 3, ""}));
       }},
      {"[redis]\naddr = 10.0.0.5:99999\n",
       {bad + "2 [redis] addr = 10.0.0.5:99999: 应为 主机:端口（端口1-65535），不使用此值"},
       [](const Config& c) { EXPECT_FALSE(c.overrides.redisAddr); }},
      {"[redis]\naddr = [::1]:6380\n",
       {},
       [](const Config& c) { EXPECT_EQ(c.overrides.redisAddr, "[::1]:6380"); }},
      {"[redis]\ndb = 99\n",
       {bad + "2 [redis] db = 99: 应为0到15的整数，不使用此值"},
       [](const Config& c) { EXPECT_FALSE(c.overrides.redisDb); }},
      {"[redis]\ndb = x\n",
       {bad + "2 [redis] db = x: 应为0到15的整数，不使用此值"},
       [](const Config& c) { EXPECT_FALSE(c.overrides.redisDb); }},
      {"[redis]\ndb = 15\n", {}, [](const Config& c) { EXPECT_EQ(c.overrides.redisDb, 15); }},
      // Sentinel: a list of host:port, the master's name beside it; a bad list, a list without
      // a name, or a name with a blank leave Redis at its address.
      {"[redis]\nsentinel = 10.0.0.1:26379, 10.0.0.2:26380\nmaster = plant\nsentinel_auth = k\n",
       {},
       [](const Config& c) {
         // The blank after the comma in the list is dropped, so the second address carries no
         // leading space.
         EXPECT_EQ(c.redisSentinel,
                   (RedisSentinelSet{{"10.0.0.1:26379", "10.0.0.2:26380"}, "plant", "k"}));
       }},
      {"[redis]\nsentinel = 10.0.0.1:26379,10.0.0.2\nmaster = plant\n",
       {bad + "2 [redis] sentinel = 10.0.0.1:26379,10.0.0.2: "
              "应为 主机:端口,主机:端口,…（端口1-65535），不使用Sentinel"},
       [](const Config& c) { EXPECT_TRUE(c.redisSentinel.addrs.empty()); }},
      {"[redis]\nsentinel = 10.0.0.1:26379,,10.0.0.2:1\nmaster = plant\n",
       {bad + "2 [redis] sentinel = 10.0.0.1:26379,,10.0.0.2:1: "
              "应为 主机:端口,主机:端口,…（端口1-65535），不使用Sentinel"},
       [](const Config& c) { EXPECT_TRUE(c.redisSentinel.addrs.empty()); }},
      {"[redis]\naddr = 10.0.0.9:6379\nsentinel = 10.0.0.1:26379\n",
       {bad + "3 [redis] sentinel = 10.0.0.1:26379: "
              "缺少 master（Sentinel监视的主服务器名），不使用Sentinel"},
       [](const Config& c) {
         // The missing master disables Sentinel as a whole, and the separately given address
         // remains usable.
         EXPECT_TRUE(c.redisSentinel.addrs.empty());
         EXPECT_EQ(c.overrides.redisAddr, "10.0.0.9:6379");
       }},
      {"[redis]\nsentinel = 10.0.0.1:26379\nmaster = my plant\n",
       {bad + "3 [redis] master = my plant: 主服务器名不能含空白，不使用Sentinel"},
       [](const Config& c) { EXPECT_TRUE(c.redisSentinel.addrs.empty()); }},
      {"[redis]\nmaster = plant\nsentinel_auth = k\n",
       {bad + "2 [redis] master = plant: 没有 sentinel，不使用此值",
        bad + "3 [redis] sentinel_auth = k: 没有 sentinel，不使用此值"},
       [](const Config& c) { EXPECT_TRUE(c.redisSentinel.addrs.empty()); }},
      // Reply-header items only partly read, or not at all; the rest of the header is fine.
      {"[kzb:1]\nres40 = 2-,l1_lt_yl:0u,l1_a:2u,2%\nres43 = 2-,,v:2\n",
       {bad + "2 [kzb:1] res40 = 2-,l1_lt_yl:0u,l1_a:2u,2%: 第1数据项l1_lt_yl:0u只按1读取",
        bad + "2 [kzb:1] res40 = 2-,l1_lt_yl:0u,l1_a:2u,2%: 第3数据项2%只按2读取",
        bad + "3 [kzb:1] res43 = 2-,,v:2: 第1数据项格式错误:，该回复头不解码"},
       nullptr},
      // Inverter entries a boiler passes over: no match, and a ninth entry.
      {"[kzb:1]\nbpqFc = zz:qq, 1:40-30--\n[kzb:2]\nbpqFc = a:---,,,,,,,,b:40---\n",
       {bad + "2 [kzb:1] bpqFc = zz:qq, 1:40-30--: 第0项格式错误，已忽略:zz:qq",
        bad + "4 [kzb:2] bpqFc = a:---,,,,,,,,b:40---: 第8项超过8台变频器，已忽略:b:40---"},
       nullptr},
      // Correction operations that do nothing.
      {"[formular]\nl1_t = *abc\nl1_u = *10, /2\nl1_v = +0x10,-1AH,/-1\n",
       {bad + "2 [formular] l1_t = *abc: 第0项\"*abc\"不起作用",
        bad + "3 [formular] l1_u = *10, /2: 第1项\" /2\"不起作用"},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new directory for each case, because reading the settings creates the data directory.
    test::TempDir work;
    Config cfg = settingsOf(c.text, work);
    std::vector<std::string> texts;
    for (const ConfigProblem& p : cfg.problems) texts.push_back(p.text());
    // Comparing the whole list catches extra reports too, so cases with an empty list prove that
    // good values raise no problem.
    EXPECT_EQ(texts, c.problems);
    // A case given nullptr holds an empty std::function, and calling that would throw.
    if (c.check) c.check(cfg);
  }
}

// ---- the public start-up call --------------------------------------------------------------

class InitLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    savedCwd_ = fs::current_path();
    // InitLoadIniConfig receives no directory and looks in the current one, so the process is
    // moved into the temporary directory for the test.
    fs::current_path(work_.path());
  }
  // Runs before the fixture's members are destroyed, so the process has left the temporary
  // directory by the time it is removed.
  void TearDown() override { fs::current_path(savedCwd_); }
  test::TempDir work_;
  fs::path savedCwd_;
};

TEST_F(InitLoad, PrintsTheStagesAndReadsBothFilesFromTheWorkingDirectory) {
  // Both files set the Redis address, which shows that the one in tovrik.ini wins, while t1 exists
  // only here and has to survive the merge.
  work_.write("formular.ini", "[formular]\nt1 = x+1\n[redis]\naddr = 10.1.1.1:1\n");
  work_.write("tovrik.ini",
              "start-485 = COM2:1,2\n[common]\ndirData = d/\ntxErrMaxTimes = 0x0A\n"
              "[redis]\naddr = 10.2.2.2:2\n");
  ::testing::internal::CaptureStdout();
  IniFile ini;
  Config cfg;
  std::optional<std::string> failure =
      InitLoadIniConfig("/usr/local/bin/tovrik-v0.9.1.exe", ini, cfg);
  // Capturing ends before the checks, so that their own failure output is not swallowed.
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(failure, std::nullopt);

  // The four stages of the name, one to a row. The directory part of the invoked path is only cut
  // off and plays no part in where the files are read from.
  EXPECT_EQ(out, "tovrik-v0.9.1.exe\ntovrik-v0.9.1\ntovrik\ntovrik.ini\n");
  EXPECT_EQ(cfg.dir4Dat, "d/");
  EXPECT_EQ(cfg.dir4Log, "logs/");
  EXPECT_EQ(cfg.file_pl, "d/pl.csv");
  EXPECT_EQ(cfg.txErrMaxTimes, 10);
  // The relative data directory was created below the current directory, which here is the
  // temporary one.
  EXPECT_TRUE(fs::is_directory(work_.file("d")));
  EXPECT_EQ(ini.get("formular", "t1"), "x+1");
  EXPECT_EQ(cfg.overrides.redisOver(kFlagRedis).addr, "10.2.2.2:2");
  EXPECT_EQ(cfg.overrides.start485, "COM2:1,2");
}

}  // namespace
}  // namespace tovrik
