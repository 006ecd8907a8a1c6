// System-argument sync against a real redis-server: the fill of an empty "xt_keys", the
// choice of foreign members, their values copied into the store as text, missing values,
// and the task going on through a missing client and a restart of Redis.
#include <gtest/gtest.h>

#include <thread>

#include "plant/gl.h"
#include "plant/rtd.h"
#include "platform/logs.h"
#include "services/updata.h"
#include "support/checks.h"
#include "support/fd_capture.h"
#include "support/redis_server.h"
#include "support/suite_labels.h"

namespace tovrik {
namespace {

using namespace std::chrono_literals;

TOVRIK_SUITE_LABELS(XtSync, threads);

class XtSync : public ::testing::Test {
 protected:
  void SetUp() override { client = std::make_shared<RedisClient>(redis.addr(), 0, ""); }

  std::string pass(const std::vector<std::string>& prefixes) {
    return test::captureOutput(1, [&] { SyncXtArgsOnce(*client, prefixes, store); });
  }

  test::RedisServer redis;
  std::shared_ptr<RedisClient> client;
  Rtd store;
};

TEST_F(XtSync, AnEmptySetIsFilledWithTheTwoDefaultMembers) {
  EXPECT_EQ(pass({"l1", "l2"}), "");
  std::string members = redis.run({"SMEMBERS", "xt_keys"});
  EXPECT_TRUE(members == "[l2_sx_sw l4_sx_sw]" || members == "[l4_sx_sw l2_sx_sw]") << members;
  EXPECT_EQ(store.size(), 0u);

  // The next pass reads those that are not this installation's.
  redis.run({"SET", "l4_sx_sw", "31"});
  redis.run({"SET", "l2_sx_sw", "99"});
  std::string console = pass({"l1", "l2"});
  EXPECT_NE(console.find("sync: l4_sx_sw 31\n"), std::string::npos) << console;
  EXPECT_EQ(store.Get("l4_sx_sw"), RtdValue{std::string("31")});
  EXPECT_FALSE(store.Get("l2_sx_sw"));
}

TEST_F(XtSync, ForeignMembersAreCopiedAsTextAndMissingOnesReported) {
  redis.run({"SADD", "xt_keys", "l1_a", "l2_sx_sw", "l4_sx_sw", "l3_b", "l10_x", "l5_list"});
  redis.run({"SET", "l1_a", "own"});
  redis.run({"SET", "l10_x", "claimed by l1"});
  redis.run({"SET", "l2_sx_sw", "own too"});
  redis.run({"SET", "l4_sx_sw", "-7"});
  redis.run({"RPUSH", "l5_list", "not a text"});
  store.Set("l3_b", int32_t{5});  // a key without a value in Redis keeps what it had

  const std::string console = pass({"l1", "l2"});

  // Members in the order Redis gives them, then the selection in the same order.
  const std::string members = redis.run({"SMEMBERS", "xt_keys"});
  std::string selected = "[";
  std::vector<std::string> order;
  for (size_t at = 1; at < members.size();) {
    size_t end = members.find_first_of(" ]", at);
    order.push_back(members.substr(at, end - at));
    at = end + 1;
  }
  std::string lines;
  for (const auto& m : order) {
    if (m.rfind("l1", 0) == 0 || m.rfind("l2", 0) == 0) continue;
    selected += (selected.size() > 1 ? " " : "") + m;
    if (m == "l4_sx_sw")
      lines += "sync: l4_sx_sw -7\n";
    else
      lines += "sync: " + m + " <nil>\nErr:unknow type\n";
  }
  selected += "]";
  EXPECT_EQ(console, "xt_keys " + members + " " + selected + "\n" + lines);

  EXPECT_EQ(store.Get("l4_sx_sw"), RtdValue{std::string("-7")});  // text, not a number
  EXPECT_EQ(store.Get("l3_b"), RtdValue{int32_t{5}});
  EXPECT_FALSE(store.Get("l5_list"));
  EXPECT_FALSE(store.Get("l1_a"));
  EXPECT_FALSE(store.Get("l10_x"));
  EXPECT_FALSE(store.Get("l2_sx_sw"));
  EXPECT_EQ(store.size(), 2u);
}

TEST_F(XtSync, NothingForeignMeansNoRead) {
  redis.run({"SADD", "xt_keys", "l4_a"});
  redis.run({"SET", "l4_a", "1"});
  EXPECT_EQ(pass({"l4", "l5"}), "xt_keys [l4_a] []\n");
  EXPECT_EQ(store.size(), 0u);
}

TEST_F(XtSync, AnUnreachableRedisSkipsThePassQuietly) {
  redis.stop();
  EXPECT_EQ(pass({"l1"}), "");
  EXPECT_EQ(store.size(), 0u);
}

// The task on a client that has not connected yet, through a restart of Redis that loses all
// its data.
TEST_F(XtSync, TheTaskSurvivesARedisRestart) {
  auto valueIs = [&](const std::string& key, const std::string& want) {
    return test::waitFor([&] { return store.Get(key) == std::optional<RtdValue>(want); });
  };
  bool before = false, after = false;
  std::stop_source stop;
  const std::string console = test::captureOutput(1, [&] {
    std::shared_ptr<RedisClient> client =
        ConnectRedis({redis.addr(), 0, ""}, RedisSentinelSet{}, nullptr);
    std::thread task([&] {
      StartSyncXtArgs(*client, {"l1", "l2"}, store, 100ms, stop.get_token());
    });
    redis.run({"SET", "l4_sx_sw", "first"});
    before = valueIs("l4_sx_sw", "first");

    redis.stop();
    std::this_thread::sleep_for(300ms);  // a few passes meet no server
    redis.start();
    // Everything is gone: the task fills the set again and reads the new value.
    redis.run({"SET", "l4_sx_sw", "second"});
    after = valueIs("l4_sx_sw", "second");

    stop.request_stop();
    task.join();
  });

  EXPECT_TRUE(before);
  EXPECT_TRUE(after);
  EXPECT_EQ(console.rfind("连接redis... " + redis.addr() + " 0\nglprefix= [l1 l2]\n", 0), 0u)
      << console;
  EXPECT_NE(console.find("sync: l4_sx_sw second\n"), std::string::npos) << console;
}

}  // namespace
}  // namespace tovrik
