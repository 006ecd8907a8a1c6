// The program's flag table and its banner.
#include "app/modes.h"

#include "platform/text.h"
#include "platform/timefmt.h"
#include "services/httpd.h"

namespace tovrik {

// Binds each command-line flag to the place its value lands, and formats the program's start and
// stop line. Registration has to precede parsing, and `args` and `http` must outlive the use of
// `flags`, which holds references into them. The `httpd` flag goes through the server's own `Set`
// and `String`. The defaults given here repeat those in `RunArgs`, so change both together.
void registerFlags(FlagSet& flags, RunArgs& args, HttpServer& http) {
  flags.var(
      "httpd", "启动HttpServer [127.0.0.1:80/gl]",
      [&http](const std::string& v) { return http.Set(v); }, [&http] { return http.String(); });
  flags.stringVar(&args.kzbSimulator, "start-kzb", "",
                  "以控制板模拟器模式启动<串口号:控制板地址>\n\t"
                  "如以控制板模式启动，连接COM2口模拟1#控制板： --start-kzb=COM2:1");
  flags.boolVar(&args.version, "v", false, "查询版本号");
  flags.stringVar(&args.rdoFile, "rdo", "rdo.xlsx", "K型热电偶分度表.xlsx文件");
  flags.stringVar(&args.hdr, "start-hdr", "", "从【tovrik.xlsx:固定读回复】中生成数据解析配置项");
  flags.stringVar(&args.start485, "start-485", "COM1:1,2",
                  "以485主机模式启动<串口号:连接的控制板地址列表>\n\t"
                  "如以485主机模式启动，连接COM1口与1#,2#控制板通讯： --start-485=COM1:1,2");
  flags.stringVar(&args.redisAddr, "redis", "127.0.0.1:6379", "redis地址及端口");
  flags.intVar(&args.redisDb, "redis-db", 1, "redis数据库号");
  flags.stringVar(&args.redisPass, "redis-pass", "", "redis连接密码");
}

// `event` brings its own colon: "start:" begins the line as "---start:tovrik-v".
std::string ProgramBanner(const std::string& event) {
  return tovrik::sprintf("---%s%s-v%s----------%s--", event, kShortName, kVersion,
                         isoTime(WallClock::now()));
}

}  // namespace tovrik
