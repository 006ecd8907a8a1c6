// Sentinel failover as the built controller lives it: a primary, its replica and three
// sentinels on loopback, the controller polling a board played on a pty and sharing its
// values through the master the sentinels name. The primary is killed; from the sentinels'
// "+switch-master" on, how long until the controller's writes and both its subscriptions
// (control requests, real-time values) are on the new master, and whether every control
// request published there afterwards is carried out (journalled). Each iteration is a fresh
// set-up; the counters are the worst iteration's seconds and the requests lost in all. A
// write is seen when the key of one fixed-read code, removed from the new master at the
// switch, is back: that waits for the code's next turn on the bus as well, so the figure is
// an upper bound.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "platform/redis_client.h"
#include "support/checks.h"
#include "support/played_board.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/redis_sentinel.h"
#include "support/tempdir.h"

namespace tovrik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace tovrik::test;

constexpr int kRequests = 20;

bool subscribed(RedisServer& server, const std::string& channel) {
  try {
    return server.run({"PUBSUB", "NUMSUB", channel}) == "[" + channel + " 1]";
  } catch (const std::exception&) {
    return false;
  }
}

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

struct Figures {
  double writes = -1, subscriptions = -1;  // seconds after the switch; -1: never
  int lost = kRequests;                    // requests published but not carried out
};

std::optional<Figures> failOver(std::string& why) {
  SentinelSetup setup;
  TempDir dir;
  SerialDir serial;
  std::atomic<int> seq{0};
  PlayedBoard board(serial.add("COM1"), [&seq](const Bytes& req) -> std::optional<Bytes> {
    if (req[1] >= 0x40 && req[1] <= 0x47) {
      Bytes r(23, 0x11);
      r[0] = req[0];
      r[1] = static_cast<uint8_t>(++seq);
      return r;
    }
    return Bytes{req[0], 'O', 'K'};
  });
  dir.write("formular.ini", "[kzb:1]\nres40 = 1-,l1_s40:2\nbpqFc = 1:40-30--\n");
  dir.write("tovrik.ini", "start-485 = COM1:1\n[redis]\nsentinel = " + setup.sentinelList() +
                              "\nmaster = " + SentinelSetup::kMaster + "\ndb = 2\n");
  BackgroundProcess ctl(TOVRIK_BINARY, {httpdFlag(freePort())},
                        controllerOptions(dir.path(), serial.path()));
  RedisServer& primary = setup.primary();
  RedisServer& replica = setup.replica();
  if (!waitFor([&] {
        return primary.run({"GET", "l1_s40"}, 2) != "(nil)" && subscribed(primary, "gl_ctrl_req") &&
               subscribed(primary, "topic:rtd");
      })) {
    why = "the controller did not reach the primary";
    return std::nullopt;
  }
  // The switch as the sentinels announce it.
  RedisClient sentinel("127.0.0.1:" + std::to_string(setup.sentinelPorts().front()), 0, "");
  auto switches = sentinel.subscribe({"+switch-master"});
  if (!waitFor([&] {
        // A sentinel has no PUBSUB; its client list shows the subscription.
        auto [list, err] = sentinel.command({"CLIENT", "LIST"});
        return !err && list.text.find(" sub=1 ") != std::string::npos;
      })) {
    why = "no subscription on the sentinel";
    return std::nullopt;
  }

  primary.stop();
  if (!switches->next(60s)) {
    why = "the sentinels did not switch";
    return std::nullopt;
  }
  const Clock::time_point switched = Clock::now();
  replica.run({"DEL", "l1_s40"}, 2);
  Figures f;
  while (secondsSince(switched) < 30 && (f.writes < 0 || f.subscriptions < 0)) {
    if (f.writes < 0 && replica.run({"GET", "l1_s40"}, 2) != "(nil)")
      f.writes = secondsSince(switched);
    if (f.subscriptions < 0 && subscribed(replica, "gl_ctrl_req") &&
        subscribed(replica, "topic:rtd"))
      f.subscriptions = secondsSince(switched);
    std::this_thread::sleep_for(20ms);
  }

  // Requests published on the new master, a quarter second apart, each to be journalled.
  std::vector<std::string> expected;
  for (int i = 0; i < kRequests; ++i) {
    const std::string pl = std::to_string(4000 + i);
    replica.run({"PUBLISH", "gl_ctrl_req", "l1_1,mbpl," + pl});
    expected.push_back(",l1,1,sdpl," + pl);
    std::this_thread::sleep_for(250ms);
  }
  auto lost = [&] {
    const std::string journal =
        fileExists(dir.file("data/pl.csv")) ? readFile(dir.file("data/pl.csv")) : "";
    int n = 0;
    for (const auto& e : expected) n += journal.find(e) == std::string::npos;
    return n;
  };
  waitFor([&] { return lost() == 0; }, 60s);
  f.lost = lost();
  return f;
}

void BM_SentinelFailover(benchmark::State& state) {
  double writes = 0, subscriptions = 0;
  int lost = 0;
  for (auto _ : state) {
    std::string why;
    std::optional<Figures> f;
    try {
      f = failOver(why);
    } catch (const std::exception& e) {
      why = e.what();
    }
    if (!f) {
      state.SkipWithError(("set-up failed: " + why).c_str());
      return;
    }
    writes = f->writes < 0 ? 1e9 : std::max(writes, f->writes);
    subscriptions = f->subscriptions < 0 ? 1e9 : std::max(subscriptions, f->subscriptions);
    lost += f->lost;
  }
  state.counters["writes_after_switch_s_max"] = writes;
  state.counters["subscriptions_after_switch_s_max"] = subscriptions;
  state.counters["requests_published"] = static_cast<double>(kRequests * state.iterations());
  state.counters["requests_lost"] = lost;
}
BENCHMARK(BM_SentinelFailover)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace tovrik
