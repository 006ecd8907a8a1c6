// The metrics route of the controller as a process, with a board played on a pty and a real
// redis-server: the exposition passes promtool's checks, and a real Prometheus scraping it
// every second sees a board's live value and the board going down when it falls silent.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <optional>

#include "support/checks.h"
#include "support/plant_rig.h"
#include "support/played_board.h"
#include "support/raw_http.h"
#include "support/suite_labels.h"

namespace tovrik::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TOVRIK_SUITE_LABELS(MetricsE2e, threads);

// 0x40 and 0x44 carry the watched value in byte 1; 0x43 and 0x47 the status words and the
// frequency of inverter 1.
const char* const kMetricsFormular =
    "[kzb:1]\n"
    "res40 = 1-,l1_glgs_wd:1u\n"
    "res43 = 2-,l1_yx_ztw:1u,l1_bj_ztw:1u,l1_1_pl:2\n"
    "bpqFc = 1:43-30--\n";

constexpr uint8_t kWatchedValue = 42;
constexpr int kInverterPl = 3550;  // 35.50 Hz, low byte first

std::optional<Bytes> boardReply(const Bytes& req) {
  if (req[1] < 0x40 || req[1] > 0x47) return PlayedBoard::okReply(req);
  Bytes r(23, 0);
  r[0] = req[0];
  if (req[1] == 0x40 || req[1] == 0x44) r[1] = kWatchedValue;
  if (req[1] == 0x43 || req[1] == 0x47) {
    r[2] = 0x80;  // inverter 1 (slot 0) runs
    r[4] = kInverterPl & 0xff;
    r[5] = kInverterPl >> 8;
  }
  return r;
}

std::string urlEncoded(const std::string& s) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The sample line of `series` (name and labels exactly as exposed); empty when absent.
std::string sampleLine(const std::string& exposition, const std::string& series) {
  for (const std::string& line : linesOf(exposition))
    if (line.rfind(series + " ", 0) == 0) return line;
  return "";
}

class MetricsE2e : public ::testing::Test, protected PlantRig {
 protected:
  MetricsE2e() : PlantRig(Redis::kPrivate) {}
  void SetUp() override {
    configure(
        "start-485 = COM1:1\n"
        "[common]\ntxErrMaxTimes = 2\n" +
            redisSection(2),
        kMetricsFormular);
    board = std::make_unique<PlayedBoard>(serial.add("COM1"), boardReply);
    ctl = startController();
    ASSERT_TRUE(waitFor([&] {
      return sampleLine(scrape().body, "tovrik_board_up{gl=\"l1\"}") ==
             "tovrik_board_up{gl=\"l1\"} 1";
    })) << ctl->out();
  }
  RawReply scrape() { return rawGet(port, "/gl/metrics"); }

  std::unique_ptr<PlayedBoard> board;
  std::unique_ptr<BackgroundProcess> ctl;
};

TEST_F(MetricsE2e, TheExpositionCarriesThePlantAndPassesPromtool) {
  const std::string promtool = findProgram("promtool");
  ASSERT_FALSE(promtool.empty()) << "promtool is missing: scripts/deps.sh installs Debian's "
                                    "prometheus package, which brings it";
  // Requests of three kinds first, so that their counters are in the scrape: the data route,
  // a path no route of its own knows, and a command refused for a boiler that does not exist.
  EXPECT_EQ(rawGet(port, "/gl/rtd").status, 200);
  EXPECT_EQ(rawGet(port, "/gl/no/such/route%22").status, 301);
  EXPECT_EQ(rawGet(port, "/gl/bpq?gl=l9&sb=1&dz=qd").status, 400);
  ASSERT_TRUE(waitFor([&] {
    return !sampleLine(scrape().body, "tovrik_inverter_frequency_hertz{gl=\"l1\",sb=\"1\"}")
                .empty();
  }));

  RawReply r = scrape();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/plain; version=0.0.4");
  const std::string& m = r.body;
  EXPECT_EQ(sampleLine(m, "tovrik_value{gl=\"l1\",key=\"l1_glgs_wd\"}"),
            "tovrik_value{gl=\"l1\",key=\"l1_glgs_wd\"} 42");
  EXPECT_EQ(sampleLine(m, "tovrik_inverter_frequency_hertz{gl=\"l1\",sb=\"1\"}"),
            "tovrik_inverter_frequency_hertz{gl=\"l1\",sb=\"1\"} 35.5");
  EXPECT_EQ(sampleLine(m, "tovrik_inverter_running{gl=\"l1\",sb=\"1\"}"),
            "tovrik_inverter_running{gl=\"l1\",sb=\"1\"} 1");
  EXPECT_EQ(sampleLine(m, "tovrik_serial_port_open"), "tovrik_serial_port_open 1");
  EXPECT_EQ(sampleLine(m, "tovrik_redis_up"), "tovrik_redis_up 1");
  EXPECT_NE(sampleLine(m, "tovrik_build_info{version=\"0.9.1.19110712\"}"), "");
  EXPECT_NE(sampleLine(m, "tovrik_board_reply_age_seconds{gl=\"l1\",fc=\"40\"}"), "");
  EXPECT_NE(sampleLine(m, "process_resident_memory_bytes"), "");
  const std::string okLine =
      sampleLine(m, "tovrik_bus_exchanges_total{port=\"COM1\",result=\"ok\"}");
  ASSERT_NE(okLine, "");
  EXPECT_GT(std::stod(okLine.substr(okLine.rfind(' ') + 1)), 2);
  // Routes are named by the route table: the unknown path counts under the route that
  // caught it, not under its own text.
  EXPECT_NE(sampleLine(m, "tovrik_http_requests_total{route=\"/rtd\",status=\"2xx\"}"), "");
  EXPECT_NE(sampleLine(m, "tovrik_http_requests_total{route=\"/\",status=\"3xx\"}"), "");
  EXPECT_EQ(m.find("no/such"), std::string::npos);
  EXPECT_EQ(sampleLine(m,
                       "tovrik_control_commands_total{source=\"http\",action=\"start\","
                       "result=\"refused\"}"),
            "tovrik_control_commands_total{source=\"http\",action=\"start\",result=\"refused\"} 1");

  const std::string file = dir.write("scrape.txt", m);
  ProcessResult check =
      runProcess("/bin/sh", {"-c", "\"$0\" check metrics < \"$1\"", promtool, file});
  EXPECT_EQ(check.exitStatus, 0) << check.out << check.err;
  EXPECT_EQ(check.out + check.err, "");
}

class PrometheusServer {
 public:
  // Scrapes the controller's metrics on `target` every second, its storage in `dir`.
  PrometheusServer(const TempDir& dir, int target) : port_(freePort()) {
    const std::string config =
        dir.write("prometheus.yml",
                  "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                  "scrape_configs:\n  - job_name: tovrik\n    metrics_path: /gl/metrics\n"
                  "    static_configs:\n      - targets: ['127.0.0.1:" +
                      std::to_string(target) + "']\n");
    const std::string program = findProgram("prometheus");
    if (program.empty()) return;
    proc_ = std::make_unique<BackgroundProcess>(
        program, std::vector<std::string>{
                     "--config.file=" + config, "--storage.tsdb.path=" + dir.file("tsdb"),
                     "--web.listen-address=127.0.0.1:" + std::to_string(port_)});
  }
  bool started() const { return proc_ != nullptr; }
  // The value of the one series `query` returns now; empty when there is none.
  std::string value(const std::string& query) {
    RawReply r = rawGet(port_, "/api/v1/query?query=" + urlEncoded(query));
    if (r.status != 200) return "";
    json doc = json::parse(r.body, nullptr, false);
    if (doc.is_discarded() || doc["status"] != "success") return "";
    const json& result = doc["data"]["result"];
    if (!result.is_array() || result.size() != 1) return "";
    return result[0]["value"][1].get<std::string>();
  }
  std::string log() { return proc_ ? proc_->err() : ""; }

 private:
  int port_;
  std::unique_ptr<BackgroundProcess> proc_;
};

TEST_F(MetricsE2e, PrometheusSeesTheLiveValueAndTheBoardGoingDown) {
  TempDir promDir;
  PrometheusServer prometheus(promDir, port);
  ASSERT_TRUE(prometheus.started())
      << "prometheus is missing: scripts/deps.sh installs Debian's prometheus package";

  const std::string value = "tovrik_value{gl=\"l1\",key=\"l1_glgs_wd\"}";
  const std::string up = "tovrik_board_up{gl=\"l1\"}";
  EXPECT_TRUE(waitFor([&] { return prometheus.value(value) == "42"; }, 60s)) << prometheus.log();
  EXPECT_TRUE(waitFor([&] { return prometheus.value(up) == "1"; }, 60s)) << prometheus.log();

  board->silent = true;
  EXPECT_TRUE(waitFor([&] { return prometheus.value(up) == "0"; }, 60s)) << prometheus.log();
  // The failed reads are counted as the bus saw them.
  EXPECT_TRUE(waitFor(
      [&] {
        const std::string n =
            prometheus.value("tovrik_bus_exchanges_total{port=\"COM1\",result=\"timeout\"}");
        return !n.empty() && std::stod(n) > 0;
      },
      60s));
}

}  // namespace
}  // namespace tovrik::test
