// The Redis client through a real Sentinel set-up (a primary, its replica, three sentinels):
// the master found through the sentinels, a failover followed by commands and subscriptions
// alike with one outage told, a switch without any lost connection followed as well, and
// sentinels that do not answer taken as Redis being down.
#include "support/redis_sentinel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/redis_client.h"
#include "platform/text.h"
#include "support/checks.h"
#include "support/ports.h"
#include "support/suite_labels.h"

namespace tovrik {
namespace {

using namespace std::chrono_literals;
using test::SentinelSetup;

RedisSentinelSet sentinelsOf(const SentinelSetup& setup) {
  RedisSentinelSet set;
  const std::string list = setup.sentinelList();  // the views below point into it
  for (std::string_view a : splitAt(list, ",")) set.addrs.emplace_back(a);
  set.master = SentinelSetup::kMaster;
  return set;
}

// What a client told of its link, in order.
struct LinkEvents {
  std::mutex mu;
  std::vector<std::string> told;
  RedisOnLinkChange callback() {
    return [this](bool up, const Error& why, const std::string& where) {
      std::lock_guard lock(mu);
      told.push_back((up ? "up " : "down ") + where + (up ? "" : " " + why.text()));
    };
  }
  std::vector<std::string> now() {
    std::lock_guard lock(mu);
    return told;
  }
};

bool listening(test::RedisServer& server, const std::string& channel) {
  try {
    return server.run({"PUBSUB", "NUMSUB", channel}) == "[" + channel + " 1]";
  } catch (const std::exception&) {
    return false;
  }
}

TOVRIK_SUITE_LABELS(RedisSentinel, threads);

// The primary killed: once the sentinels have switched, writes and the subscription are on
// the replica that became the master, and the outage of the old one and the return on the
// new one are told once each.
TEST(RedisSentinel, FollowsAFailoverWithOneOutageToldOnce) {
  SentinelSetup setup;
  LinkEvents events;
  RedisClient client(sentinelsOf(setup), 2, "", {}, {}, events.callback());
  auto sub = client.subscribe({"gl_ctrl_req"});
  ASSERT_FALSE(client.set("k", "before"));
  EXPECT_EQ(setup.primary().run({"GET", "k"}, 2), "before");
  EXPECT_EQ(client.masterAddr(), setup.primary().addr());
  ASSERT_TRUE(test::waitFor([&] { return listening(setup.primary(), "gl_ctrl_req"); }));

  // Writes go on all through the failover, as the bus's would.
  setup.primary().stop();
  ASSERT_TRUE(setup.waitMasterIs(setup.replica().addr()));
  EXPECT_TRUE(test::waitFor([&] { return !client.set("k", "after"); }, 20s));
  EXPECT_EQ(setup.replica().run({"GET", "k"}, 2), "after");
  EXPECT_EQ(client.masterAddr(), setup.replica().addr());
  ASSERT_TRUE(test::waitFor([&] { return listening(setup.replica(), "gl_ctrl_req"); }, 20s));
  ASSERT_TRUE(test::publishUntil(setup.replica(), "gl_ctrl_req", "l1_1,mbpl,3000"));
  std::optional<RedisMessage> m = sub->next(10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->payload, "l1_1,mbpl,3000");

  std::this_thread::sleep_for(500ms);  // a late word from a connection would come now
  std::vector<std::string> told = events.now();
  ASSERT_EQ(told.size(), 2u) << ::testing::PrintToString(told);
  EXPECT_EQ(told[0].rfind("down " + setup.primary().addr() + " redis: ", 0), 0u) << told[0];
  EXPECT_EQ(told[1], "up " + setup.replica().addr());
}

// A failover asked of the sentinels leaves the old master running as a replica, so no
// connection breaks: "+switch-master" alone must move the commands and the subscription.
TEST(RedisSentinel, FollowsASwitchThatBreaksNoConnection) {
  SentinelSetup setup;
  LinkEvents events;
  RedisClient client(sentinelsOf(setup), 0, "", {}, {}, events.callback());
  auto sub = client.subscribe({"topic:rtd"});
  ASSERT_FALSE(client.set("k", "1"));
  ASSERT_TRUE(test::waitFor([&] { return listening(setup.primary(), "topic:rtd"); }));

  EXPECT_EQ(test::runOn(setup.sentinelPorts().front(), "", 0,
                        {"SENTINEL", "FAILOVER", SentinelSetup::kMaster}),
            "OK");
  ASSERT_TRUE(setup.waitMasterIs(setup.replica().addr()));
  ASSERT_TRUE(test::waitFor([&] { return listening(setup.replica(), "topic:rtd"); }, 20s));
  EXPECT_TRUE(test::waitFor([&] { return !client.set("k", "2"); }, 20s));
  EXPECT_EQ(setup.replica().run({"GET", "k"}), "2");
  EXPECT_FALSE(listening(setup.primary(), "topic:rtd")) << "the old master is left";
  EXPECT_TRUE(events.now().empty()) << ::testing::PrintToString(events.now());
}

// No sentinel answers: commands fail at once, as with Redis down, and the outage is told
// once; the sentinels' arrival ends it without anything asked of the client.
TEST(RedisSentinel, NoSentinelAnsweringIsRedisDownUntilOneAnswers) {
  SentinelSetup setup(false);
  LinkEvents events;
  RedisTiming timing;
  timing.backOff = 300ms;
  RedisClient client(sentinelsOf(setup), 0, "", {}, timing, events.callback());
  auto sub = client.subscribe({"gl_ctrl_req"});
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.set("k", "1"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << "fails at once, never hangs";
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(test::waitFor([&] { return !events.now().empty(); }));
  EXPECT_EQ(events.now().front().rfind("down plant redis: no sentinel names the master plant", 0),
            0u)
      << events.now().front();

  setup.startSentinels();
  EXPECT_TRUE(test::waitFor([&] { return !client.set("k", "2"); }, 20s));
  EXPECT_EQ(setup.primary().run({"GET", "k"}), "2");
  EXPECT_TRUE(test::waitFor([&] { return listening(setup.primary(), "gl_ctrl_req"); }, 20s));
  std::vector<std::string> told = events.now();
  ASSERT_EQ(told.size(), 2u) << ::testing::PrintToString(told);
  EXPECT_EQ(told[1], "up " + setup.primary().addr());
}

}  // namespace
}  // namespace tovrik
