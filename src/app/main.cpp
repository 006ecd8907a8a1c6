// Process entry: flag parsing, the run modes (version, board simulator, reply-header
// generator, normal) and the start-up of the normal mode.
#include <unistd.h>

#include <string>
#include <vector>

#include "app/app.h"
#include "app/modes.h"
#include "app/simulator_mode.h"
#include "platform/flags.h"
#include "platform/logs.h"
#include "platform/process_exit.h"
#include "tools/rdoReader_hdr.h"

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

int run(int argc, char** argv) {
  std::string invokedAs = argc > 0 ? argv[0] : kShortName;
  // The controller of the normal mode; the flags set its arguments and HTTP address.
  App app;
  FlagSet flags(invokedAs);
  registerFlags(flags, app.args, app.http);
  app.args.printUsage = [&flags] {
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

  consolePrintln("redis args=", app.args.redisAddr, app.args.redisDb);

  if (app.args.version) {
    printVersion();
    return 0;
  }
  // The two modes that run tasks end the process from here: a task left behind by the stop
  // deadline may still be using what this frame holds, which must not be destroyed under it.
  if (!app.args.kzbSimulator.empty())
    exitWhileTasksRun(RunKzbSimulator(app.args.kzbSimulator, app.args.printUsage));
  if (!app.args.hdr.empty()) return ParseDatHdr(app.args.hdr);
  exitWhileTasksRun(app.Run(invokedAs));
}

}  // namespace
}  // namespace tovrik

int main(int argc, char** argv) {
  return tovrik::run(argc, argv);
}
