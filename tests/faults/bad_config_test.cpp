// The controller started with configuration values that cannot be right: each is named at
// start with its file, line, section and key on the console and in the error log, and the
// controller runs on with the defaults.
#include <gtest/gtest.h>

#include "support/checks.h"
#include "support/plant_rig.h"
#include "support/suite_labels.h"

namespace tovrik::test {
namespace {

using namespace std::chrono_literals;

TOVRIK_SUITE_LABELS(BadConfig, threads);

TEST(BadConfig, EveryBadValueIsNamedOnTheConsoleAndInTheErrorLog) {
  PlantRig rig;  // no port: the master keeps searching, which is all this run needs
  rig.configure(
      "start-485 = COM1:1\n[common]\ntxErrMaxTimes = -1\n[redis]\naddr = "
      "127.0.0.1\ndb = 99\n",
      "[kzb:1]\nres40 = 2-,l1_lt_yl:0u,l1_a:2u\nbpqFc = zz:qq,1:40-30--\n[formular]\n"
      "l1_a = *abc\n");
  std::unique_ptr<BackgroundProcess> controller = rig.startController();
  BackgroundProcess& ctl = *controller;
  const std::vector<std::string> lines = {
      "配置值错误: tovrik.ini:3 [common] txErrMaxTimes = -1: 应为不小于0的整数，沿用默认值5",
      "配置值错误: tovrik.ini:5 [redis] addr = 127.0.0.1: 应为 "
      "主机:端口（端口1-65535），不使用此值",
      "配置值错误: tovrik.ini:6 [redis] db = 99: 应为0到15的整数，不使用此值",
      "配置值错误: formular.ini:3 [kzb:1] bpqFc = zz:qq,1:40-30--: 第0项格式错误，已忽略:zz:qq",
      "配置值错误: formular.ini:2 [kzb:1] res40 = 2-,l1_lt_yl:0u,l1_a:2u: "
      "第1数据项l1_lt_yl:0u只按1读取",
      "配置值错误: formular.ini:5 [formular] l1_a = *abc: 第0项\"*abc\"不起作用",
  };
  ASSERT_TRUE(ctl.waitForOut(lines.back() + "\n", 30s)) << ctl.out();
  // The flag's Redis settings stayed in force.
  EXPECT_TRUE(ctl.waitForOut("连接redis... 127.0.0.1:6379 1\n", 30s)) << ctl.out();
  ctl.stop();

  const std::string out = ctl.out();
  const std::string errLog = rig.errorLog();
  for (const std::string& line : lines) {
    EXPECT_EQ(countOf(out, line + "\n"), 1u) << line << "\n" << out;
    std::string quoted;  // as the record writes it
    for (char c : line) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
    EXPECT_EQ(countOf(errLog, "msg=\"" + quoted + "\""), 1u) << line << "\n" << errLog;
  }
}

}  // namespace
}  // namespace tovrik::test
