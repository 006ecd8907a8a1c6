// The controller as a process: flags, the version mode, the normal-mode start-up up to the
// point where its configuration and logs are in place, and the weather task it starts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>

#include "support/checks.h"
#include "support/fake_weather.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/raw_http.h"
#include "support/suite_labels.h"
#include "support/tempdir.h"

namespace tovrik::test {
namespace {

// Compared by equality with the program's output, so each tab and punctuation mark counts. The
// last entry has no line end, and the 0.6 entry spans two literals but is one printed line.
const char* const kVersionText =
    "tovrik 0.9.1.19110712\n"
    "版本变更记录：\n"
    "\tbugfix: 45炉侧显示12炉侧水位，计算功率时流量统一单位为0.1吨\n"
    "\tbuffix: 总输出能量重启后突增\n"
    "\tbugfix: 2号炉变频器设备缺少第五个时，第6位的除渣机启停状态错误\n"
    "\tbugfix: 锅炉流量断线时，数据类型为string，导致异常程序退出\n"
    "\t添加每个锅炉的输出功率、总输出能量:锅炉初始化时启动自动存储输出能量的保存\n"
    "\t固定读时间变长，\n"
    "\tbug:频率设定值未上报redis\n"
    "\t嵌入热电偶数据表\n"
    "\t0.7 添加数据对传功能:12,45#炉分别对传数据 http://ip/gl/rtd1245?gl=<gldm>\n"
    "\t485通讯日志按日滚动\n"
    "\t0.6 添加通讯异常处理：主机端连续ini.common.txErrMaxTimes次485错误后显示数据断线，"
    "浏览器连续3次http异常显示断线\n"
    "\t1,2#炉基本功能测试ok\n"
    "\tbug-只与1#通讯\n"
    "\t检测并清除串口干扰数据@190926\n"
    "\t调整日志";

// Runs the controller to its end and returns its output and status. `argv0` can be varied because
// the program derives the name of its configuration file from it. Tests that need the controller
// to stay up use BackgroundProcess instead.
ProcessResult run(const TempDir& dir, const std::vector<std::string>& args,
                  const std::string& argv0 = "tovrik") {
  ProcessOptions o = controllerOptions(dir.path(), dir.path());
  o.argv0 = argv0;
  o.timeout = std::chrono::seconds(30);
  return runProcess(TOVRIK_BINARY, args, o);
}

TOVRIK_SUITE_LABELS(Startup, threads);

TEST(Startup, VersionNeedsNoConfigurationAndWinsOverTheSimulator) {
  TempDir dir;
  // The second case also asks for the simulator and spells the flag with two dashes; the version
  // must still win.
  for (auto args :
       {std::vector<std::string>{"-v"}, std::vector<std::string>{"-start-kzb=COM2:1", "--v"}}) {
    ProcessResult r = run(dir, args);
    EXPECT_EQ(r.exitStatus, 0);
    // The whole of stdout is compared, so a simulator start message or an extra line end would
    // fail here. The address and database are the defaults, as no Redis flag is given.
    EXPECT_EQ(r.out, std::string("redis args= 127.0.0.1:6379 1\n") + kVersionText);
  }
  // Nothing was created in the working directory: no configuration, logs or data.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Startup, FlagErrorsExitTwoBeforeAnythingIsPrinted) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    // Expected start of stderr. It is empty for the help flags, where the prefix check below holds
    // trivially and the usage checks carry the case.
    std::string message;
  } cases[] = {
      {{"-nosuch"}, "flag provided but not defined: -nosuch\n"},
      {{"-redis-db=x"}, "invalid value \"x\" for flag -redis-db: parse error\n"},
      {{"--httpd=80"}, "invalid value \"80\" for flag -httpd: 格式错误\n"},
      {{"-h"}, ""},
      {{"-help"}, ""},
      {{"--help"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ProcessResult r = run(dir, c.args);
    EXPECT_EQ(r.exitStatus, 2);
    // Not even the "redis args=" line appears, so the flags are rejected before the start-up
    // output begins.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, c.message.size()), c.message);
    // The usage lists every flag with its help text and default.
    EXPECT_NE(r.err.find("Usage of tovrik:\n  -httpd value\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(default :80/gl@html)"), std::string::npos);
    EXPECT_NE(r.err.find("  -redis-pass string\n    \tredis连接密码\n"), std::string::npos);
  }
}

TEST(Startup, RedisArgsLineNeverShowsThePassword) {
  TempDir dir;
  // Mixes the joined form (-redis=value) with the separate one (-redis value); -v makes the run
  // end right after the line under test.
  ProcessResult r =
      run(dir, {"-redis-pass=s3cret", "-redis", "10.0.0.5:6380", "-redis-db=3", "-v"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "redis args= 10.0.0.5:6380 3");
  EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
  EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
}

TEST(Startup, MissingConfigurationEndsWithStatusOne) {
  TempDir dir;
  // The name is reduced step by step: the directory goes, then ".exe", then "-v0.9.1", and ".ini"
  // is added, giving tovrik.ini.
  ProcessResult r = run(dir, {}, "/opt/plant/tovrik-v0.9.1.exe");
  EXPECT_EQ(r.exitStatus, 1);
  // The version here is the program's own: a run started plainly as "tovrik" prints the same text.
  EXPECT_NE(r.out.find("\n\n\n\n\n---start:tovrik-v0.9.1.19110712----------"), std::string::npos);
  EXPECT_NE(r.out.find("tovrik-v0.9.1.exe\ntovrik-v0.9.1\ntovrik\ntovrik.ini\n"
                       "启动失败，缺少配置文件: tovrik.ini\n"),
            std::string::npos)
      << r.out;
  // A directory by that name is no configuration file either.
  std::filesystem::create_directory(dir.file("tovrik.ini"));
  r = run(dir, {});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.out.find("启动失败，缺少配置文件: tovrik.ini\n"), std::string::npos) << r.out;
}

TEST(Startup, MalformedConfigurationNamesFileAndLine) {
  TempDir dir;
  // Lines count from 1 with the section header included, so the line without "=" is number 3.
  dir.write("tovrik.ini", "[common]\ndirLogs = logs/\nthis line has no delimiter\n");
  ProcessResult r = run(dir, {});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.out.find("tovrik.ini:3"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("启动失败"), std::string::npos) << r.out;
}

TEST(Startup, NormalModeLoadsConfigurationOpensLogsAndStaysUp) {
  TempDir dir;
  // Section and key are capitalised differently from the other tests and must still be recognised.
  // One directory ends in a slash and the other does not; both must give paths with a single
  // separator.
  dir.write("tovrik.ini", "[Common]\nDirLogs = plantlogs/\ndirData = plantdata\n");
  BackgroundProcess p(TOVRIK_BINARY, {httpdFlag(freePort())},
                      controllerOptions(dir.path(), dir.path()));
  // This line shows that the configuration is loaded and the log path is set, so the checks below
  // need no waiting of their own.
  ASSERT_TRUE(p.waitForOut("logTx.filepath= plantlogs/tx.log\n")) << p.out() << p.err();
  std::string out = p.out();
  // With a plain argv0 there is nothing to strip, so the name repeats unchanged before the .ini
  // line. The zone may be an offset or Z, which lets the test run on a UTC machine.
  EXPECT_TRUE(std::regex_search(
      out,
      std::regex("^redis args= 127\\.0\\.0\\.1:6379 1\n\n\n\n\n\n---start:tovrik-v0\\.9\\.1\\."
                 "19110712----------\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d([+-]\\d\\d:\\d\\d|Z)"
                 "--\ntovrik\ntovrik\ntovrik\ntovrik\\.ini\n")))
      << out;
  // The loader's trace went to standard error before the debug log was silenced.
  EXPECT_NE(p.err().find("-------------cfig: plantdata/pl.csv plantdata/tq.csv"), std::string::npos)
      << p.err();
  // The test wrote only the ini file, so the controller itself made both directories.
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("plantdata")));
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("plantlogs")));
  bool errorLog = false;
  // rfind with position 0 is a prefix test; the rest of the file name is left open.
  for (auto& e : std::filesystem::directory_iterator(dir.file("plantlogs")))
    errorLog |= e.path().filename().string().rfind("tovrik.log.", 0) == 0;
  EXPECT_TRUE(errorLog);
  // No access key for the weather service: said once, nothing asked.
  EXPECT_TRUE(p.waitForOut("天气:未配置访问密钥([tqyb] token)，不获取天气\n")) << p.out();
  // It must not end as if its job were done.
  EXPECT_TRUE(p.running());
  p.stop();
}

TEST(Startup, WeatherOfTheConfiguredCityIsFetchedAtStartServedAndArchivedWithoutTheKey) {
  // Declared before the controller process, so it is destroyed after it and can answer for the
  // whole run.
  FakeWeather service;
  service.setLive({200, FakeWeather::wrap("lives", R"({"reporttime":"2019-11-07 11:31:05",)"
                                                   R"("humidity":"45","weather":"晴"})")});
  service.setForecast({200, FakeWeather::wrap("forecasts", R"({"casts":[{"daytemp":"-5"}]})")});
  const std::string key = "0123456789abcdef0123456789abcdef";
  TempDir dir;
  // A plant outside the default district names its own city.
  dir.write("tovrik.ini", "[common]\ndirData = plantdata\n[tqyb]\nhost = " + service.host() +
                              "\ntoken = " + key + "\ncity = 230103\n");
  const int port = freePort();
  BackgroundProcess p(TOVRIK_BINARY, {httpdFlag(port)}, controllerOptions(dir.path(), dir.path()));

  RawReply weather;
  // The weather is fetched while the controller runs, so early requests may find nothing yet. The
  // last reply is kept for the checks below, which fail on an empty body if time runs out.
  waitFor([&] {
    weather = rawGet(port, "/gl/weather");
    return !weather.body.empty();
  });
  EXPECT_EQ(weather.status, 200);
  // Live fields and forecast are merged into one object with its keys in alphabetical order.
  EXPECT_EQ(weather.body, R"({"casts":[{"daytemp":"-5"}],"humidity":"45",)"
                          R"("reporttime":"2019-11-07 11:31:05","weather":"晴"})");
  EXPECT_EQ(weather.header("last-modified"), "2019-11-07 11:31:05");
  // Equality fixes the order, the configured city and the count: one live request, then one
  // forecast request.
  EXPECT_EQ(service.requests(),
            (std::vector<std::string>{"base|" + key + "|230103", "all|" + key + "|230103"}));

  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The file is named after the current local year, although the archived report is dated 2019.
  const std::string archive =
      dir.file("plantdata/tq-" + std::to_string(local.tm_year + 1900) + ".csv");
  // Values the service did not send stay as empty fields, so -5 keeps its column. The file holds
  // this one row and no header.
  EXPECT_EQ(readFile(archive), "2019-11-07 11:31:05,45,晴,,,,,-5,,,,,,\n");
  // Stopped before the search for the key, so output written during shutdown is covered too.
  p.stop();
  EXPECT_EQ(p.out().find(key), std::string::npos) << p.out();
  EXPECT_EQ(p.err().find(key), std::string::npos) << p.err();
}

TEST(Startup, TakenHttpPortEndsWithStatusOne) {
  TempDir dir;
  // An empty section is enough to pass the configuration check, so the start gets as far as
  // opening the HTTP port.
  dir.write("tovrik.ini", "[common]\n");
  // Hold the port with a listener of our own.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing leaves sin_port at 0, which makes the kernel pick a free port at bind.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  // Reads back the port the kernel chose, in network byte order.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string port = std::to_string(ntohs(a.sin_port));
  // The listener stays open until run returns, so the port is taken during the whole start.
  ProcessResult r = run(dir, {"-httpd=127.0.0.1:" + port + "/gl", "-start-485=COM1:1"});
  close(fd);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.out.find("启动失败:请检查程序是否已经启动或端口[127.0.0.1:" + port + "]是否被占用:"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace tovrik::test
