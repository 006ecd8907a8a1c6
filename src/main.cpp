// Process entry: flag parsing, the run modes (version, board simulator, reply-header
// generator, normal) and the start-up of the normal mode.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config.h"
#include "historian.h"
#include "httpd.h"
#include "kzbSimulator.h"
#include "logs.h"
#include "modes.h"
#include "plant_alarms.h"
#include "platform/flags.h"
#include "platform/process_exit.h"
#include "platform/timefmt.h"
#include "rdoReader.h"
#include "tasks.h"
#include "tx485.h"
#include "updata.h"

namespace tovrik {
namespace {

const char* const kReleaseHistory[] = {
    "bugfix: 45炉侧显示12炉侧水位，计算功率时流量统一单位为0.1吨",
    "buffix: 总输出能量重启后突增",
    "bugfix: 2号炉变频器设备缺少第五个时，第6位的除渣机启停状态错误",
    "bugfix: 锅炉流量断线时，数据类型为string，导致异常程序退出",
    "添加每个锅炉的输出功率、总输出能量:锅炉初始化时启动自动存储输出能量的保存",
    "固定读时间变长，",
    "bug:频率设定值未上报redis",
    "嵌入热电偶数据表",
    "0.7 添加数据对传功能:12,45#炉分别对传数据 http://ip/gl/rtd1245?gl=<gldm>",
    "485通讯日志按日滚动",
    ("0.6 添加通讯异常处理：主机端连续ini.common.txErrMaxTimes次485错误后显示数据断线，"
     "浏览器连续3次http异常显示断线"),
    "1,2#炉基本功能测试ok",
    "bug-只与1#通讯",
    "检测并清除串口干扰数据@190926",
    "调整日志",
};

void printVersion() {
  std::string text = tovrik::sprintf("%s %s\n版本变更记录：", kShortName, kVersion);
  for (const char* line : kReleaseHistory) text += std::string("\n\t") + line;
  consoleWrite(text);
}

[[noreturn]] void runNormalMode(const std::string& invokedAs) {
  consolePrintln("\n\n\n\n\n" + ProgramBanner("start:"));
  appCfg = InitLoadIniConfig(invokedAs);
  // The configuration file wins over the flags.
  const RedisSettings redis = appCfg.overrides.redisOver({redis_addr, redis_db, redis_pass});
  redis_addr = redis.addr;
  redis_db = redis.db;
  redis_pass = redis.pass;
  redis_sentinels = appCfg.redisSentinel;
  if (appCfg.overrides.start485) startMode_485ServerArgs = *appCfg.overrides.start485;
  InitLog(appCfg.dir4Log, kShortName);
  ReportConfigProblems(appCfg.problems);
  DLOG_PRINTLN("\n\n\n\n\n" + ProgramBanner("start "));
  // The historian opens its file before anything else does, so that a damaged file is moved
  // aside (and reported) once, here. It lives as long as the process: tasks left running at
  // the exit may still hold it.
  if (!appCfg.historyFile.empty()) {
    HistorianSettings settings;
    settings.file = appCfg.historyFile;
    settings.retention = appCfg.historyRetention;
    processHistorian = new Historian(settings);
    processHistorian->Open();
  }
  // After the historian, which opens the database file first.
  plantAlarms.Start(appCfg.historyFile, appCfg.alarm, std::string("v") + kVersion, appCfg.problems,
                    [](const std::string& payload) {
                      ConnectRedis();
                      (void)rdsc->publish("topic:alarm", payload);
                    });
  // Every task runs from the one table until SIGINT or SIGTERM; those that read glList wait
  // for the master to fill it. The bus is closed once the tasks are told to stop, so that a
  // command still queued for it fails at once instead of holding up the stop.
  exitWhileTasksRun(RunTasksUntilStopped(StartNormalModeTasks, [] { wk485.Shutdown(); }));
}

int run(int argc, char** argv) {
  std::string invokedAs = argc > 0 ? argv[0] : kShortName;
  FlagSet flags(invokedAs);
  registerFlags(flags);
  printFlagUsage = [&flags] {
    std::string text = flags.usage();
    (void)!::write(2, text.data(), text.size());
  };
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  FlagSet::ParseResult parsed = flags.parse(args);
  if (parsed.outcome != FlagSet::Outcome::kOk) {
    std::string text = parsed.message.empty() ? "" : parsed.message + "\n";
    text += flags.usage();
    (void)!::write(2, text.data(), text.size());
    return 2;
  }

  consolePrintln("redis args=", redis_addr, redis_db);

  if (startMode_version) {
    printVersion();
    return 0;
  }
  if (!startMode_KzbSimulatorArgs.empty()) {
    exitWhileTasksRun(RunKzbSimulator(startMode_KzbSimulatorArgs, printFlagUsage));
  }
  if (!startMode_hdr.empty()) return ParseDatHdr(startMode_hdr);
  runNormalMode(invokedAs);
}

}  // namespace
}  // namespace tovrik

int main(int argc, char** argv) {
  return tovrik::run(argc, argv);
}
