// The Redis client and subscriber against a real redis-server: credentials and database on
// every connection, pipelining, the commands the plant uses, back-off while the server is
// down or hung, reconnection, subscriptions across a restart, and use from many threads.
#include "platform/redis_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "support/checks.h"
#include "support/redis_server.h"
#include "support/suite_labels.h"

namespace tovrik {
namespace {

using namespace std::chrono_literals;
using test::RedisServer;
using Clock = std::chrono::steady_clock;

// Drives the Redis client and its subscriber against a server that each test starts for itself,
// and checks the effect through the server's own run(), so that the client does not vouch for
// itself. Client calls return an error that is true on failure, hence ASSERT_FALSE for success.
// The back-off is 100 or 200 ms where a test waits for it to pass, and 60 s where it must outlast
// the test. Subscriber tests wait until the server counts the subscription before they publish,
// because Redis keeps no message for late listeners.
RedisTiming backOff(std::chrono::milliseconds d) {
  RedisTiming t;
  t.backOff = d;
  return t;
}

TOVRIK_SUITE_LABELS(RedisClient, threads);

TEST(RedisClient, AuthAndSelectOnEveryNewConnection) {
  RedisServer server("s3cret");
  std::atomic<int> connects{0};
  RedisClient client(
      server.addr(), 3, "s3cret",
      [&] {
        ++connects;
        return Error();
      },
      backOff(100ms));
  EXPECT_EQ(connects.load(), 0) << "connects lazily";

  ASSERT_FALSE(client.set("k", "before"));
  // Database 3 makes a forgotten SELECT visible: the key would then turn up in database 0, which
  // the next line finds without it.
  EXPECT_EQ(server.run({"GET", "k"}, 3), "before");
  EXPECT_EQ(server.run({"GET", "k"}, 0), "(nil)");
  EXPECT_EQ(connects.load(), 1);

  server.stop();
  server.start();
  // The first tries may still meet the dead connection or the 100 ms back-off, so the command is
  // repeated until it succeeds. However many tries that takes, the callback count below must come
  // to 2, one for each established connection.
  ASSERT_TRUE(test::waitFor([&] { return !client.set("k", "after"); }));
  EXPECT_EQ(server.run({"GET", "k"}, 3), "after") << "SELECT again on the new connection";
  EXPECT_EQ(server.run({"GET", "k"}, 0), "(nil)");
  EXPECT_EQ(connects.load(), 2);
}

TEST(RedisClient, BadCredentialsOrDatabaseGiveAnError) {
  RedisServer server("s3cret");
  // The empty password gives NOAUTH and not WRONGPASS: no AUTH was sent, and the server turned
  // down a later command. The database number is refused although the password is right, so the
  // connection set-up has to check the reply to SELECT too.
  struct Case {
    std::string password;
    int db;
    std::string expected;
  } cases[] = {
      {"wrong", 0, "WRONGPASS"},
      {"", 0, "NOAUTH"},
      {"s3cret", 99, "DB index is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    RedisClient client(server.addr(), c.db, c.password);
    Error err = client.set("k", "v");
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find(c.expected), std::string::npos) << err.text();
  }
  EXPECT_EQ(server.run({"DBSIZE"}), "0");
}

TEST(RedisClient, OnConnectErrorRefusesTheConnection) {
  RedisServer server;
  Error refused = Error::make("not now");
  RedisClient client(server.addr(), 0, "", [&] { return refused; });
  Error err = client.set("k", "v");
  // The caller gets the callback's own error back, and the missing key shows that the command was
  // not sent over the refused connection.
  EXPECT_TRUE(err.is(refused));
  EXPECT_EQ(server.run({"GET", "k"}), "(nil)");
}

TEST(RedisClient, PipelineSendsAllAndKeepsEachReply) {
  RedisServer server;
  RedisClient client(server.addr(), 1, "");
  std::vector<std::vector<std::string>> sets;
  // The values step by 7, so one stored under a neighbour's key would show in the read-back below.
  for (int i = 0; i < 20; ++i)
    sets.push_back({"SET", "l1_v" + std::to_string(i), std::to_string(i * 7), "EX", "60"});
  auto [replies, err] = client.pipeline(sets);
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(replies.size(), sets.size());
  for (int i = 0; i < 20; ++i) {
    std::string key = "l1_v" + std::to_string(i);
    EXPECT_EQ(replies[i].kind, RedisReply::Kind::Status);
    EXPECT_EQ(replies[i].text, "OK");
    EXPECT_EQ(server.run({"GET", key}, 1), std::to_string(i * 7));
    int ttl = std::stoi(server.run({"TTL", key}, 1));
    // TTL answers -1 for a key without expiry and -2 for a missing key, so a value above 0 proves
    // that EX took effect.
    EXPECT_GT(ttl, 0) << key;
    EXPECT_LE(ttl, 60) << key;
  }

  // A failing command in the middle leaves its neighbours alone.
  auto [mixed, err2] = client.pipeline({{"SET", "t", "text"}, {"INCRBY", "t", "1"}, {"GET", "t"}});
  // INCRBY on a text fails in the server, yet err2 stays empty: the pipeline's error tells of the
  // exchange as a whole, while a single command's failure is found only in its own reply. Callers
  // have to look at both.
  ASSERT_FALSE(err2) << err2.text();
  ASSERT_EQ(mixed.size(), 3u);
  EXPECT_EQ(mixed[1].kind, RedisReply::Kind::Error);
  EXPECT_EQ(mixed[2].kind, RedisReply::Kind::String);
  EXPECT_EQ(mixed[2].text, "text");
}

TEST(RedisClient, CommandsThePlantUses) {
  RedisServer server;
  RedisClient client(server.addr(), 2, "");

  ASSERT_FALSE(client.setEx("l1_t", "71", 60s));
  int ttl = std::stoi(server.run({"TTL", "l1_t"}, 2));
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 60);
  ASSERT_FALSE(client.set("l1_1_sdpl", "4000"));
  EXPECT_EQ(server.run({"TTL", "l1_1_sdpl"}, 2), "-1") << "no expiry";

  // The missing key counts as 0 and the returned number is the total after the addition: 5, then 5
  // - 7 = -2. The total may go below zero.
  auto [total, incrErr] = client.incrBy("xt_zsc_nl_kj", 5);
  EXPECT_FALSE(incrErr);
  EXPECT_EQ(total, 5);
  EXPECT_EQ(client.incrBy("xt_zsc_nl_kj", -7).first, -2);
  EXPECT_EQ(server.run({"GET", "xt_zsc_nl_kj"}, 2), "-2");

  auto [none, noneErr] = client.smembers("xt_keys");
  EXPECT_FALSE(noneErr);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(client.sadd("xt_keys", {"l2_sx_sw", "l4_sx_sw"}).first, 2);
  // SADD counts new members only. l4_sx_sw is already in the set, so two names give 1.
  EXPECT_EQ(client.sadd("xt_keys", {"l4_sx_sw", "l3_b"}).first, 1);
  auto [members, membersErr] = client.smembers("xt_keys");
  EXPECT_FALSE(membersErr);
  // Redis returns set members in no fixed order, so they are compared as a set.
  EXPECT_EQ(std::set<std::string>(members.begin(), members.end()),
            (std::set<std::string>{"l2_sx_sw", "l3_b", "l4_sx_sw"}));

  // Values are bytes: Chinese text and an embedded NUL come back unchanged.
  std::string odd = std::string("开\0关", 7);
  // odd holds 7 bytes, three for each character and one NUL. Its length is given explicitly, since
  // a plain C string would end at the NUL.
  ASSERT_FALSE(client.set("l3_b", odd));
  auto [values, mgetErr] = client.mget({"l3_b", "missing", "xt_keys"});
  ASSERT_FALSE(mgetErr);
  // The result has one slot for each requested key, in the order asked, so callers can pair keys
  // and values by index. A missing key leaves its slot empty and does not shorten the list.
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0], odd);
  EXPECT_FALSE(values[1].has_value());
  EXPECT_FALSE(values[2].has_value()) << "a set has no text value";

  auto [n, wrongType] = client.incrBy("xt_keys", 1);
  EXPECT_TRUE(wrongType);
  EXPECT_NE(wrongType.text().find("WRONGTYPE"), std::string::npos);
  EXPECT_TRUE(client.command({}).second) << "an empty command is refused, not sent";
}

TEST(RedisClient, ServerDownFailsFastThenBacksOff) {
  RedisServer server;
  // The back-off outlasts the test, so a second connect attempt below could not be explained by
  // its having run out.
  RedisClient used(server.addr(), 0, "", {}, backOff(60s));
  ASSERT_FALSE(used.set("k", "v"));
  ASSERT_EQ(used.connectAttempts(), 1u);
  server.stop();

  // The pooled connection finds the server gone; that starts the back-off.
  Error dropped = used.set("k", "v");
  EXPECT_TRUE(dropped);
  // The call that discovers the loss reports the real error; the calls after it get
  // ErrRedisBackOff, which lets a caller tell a new failure from a known one.
  EXPECT_FALSE(dropped.is(ErrRedisBackOff));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(used.set("k", "v").is(ErrRedisBackOff));
  EXPECT_EQ(used.connectAttempts(), 1u) << "no connect during the back-off";

  // A client that never reached the server: one refused connect, then the back-off, even
  // with many threads asking at once.
  RedisClient fresh(server.addr(), 0, "", {}, backOff(60s));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (fresh.incrBy("n", 1).second) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads times 50 calls make 400, and each call has to come back with an error, whether it
  // tried to connect or met the back-off.
  EXPECT_EQ(failures.load(), 400);
  EXPECT_GE(fresh.connectAttempts(), 1u);
  EXPECT_LE(fresh.connectAttempts(), 8u) << "at most one attempt per caller racing the first";
}

// Writing to a socket the server has closed raises SIGPIPE, which would end the process.
TEST(RedisClient, ServerGoneDuringALargeWriteIsAnErrorNotASignal) {
  RedisServer server;
  RedisClient client(server.addr(), 0, "", {}, backOff(60s));
  // This puts a working connection in the pool. Without it the pipeline would fail at the connect
  // and no write to a closed socket would take place.
  ASSERT_FALSE(client.set("k", "v"));
  server.stop();
  // 8 << 20 is 8 MiB, and the pipeline carries it twice. That is far more than socket buffers
  // normally take, so the write cannot simply finish into a buffer before the closed peer is
  // noticed.
  std::string big(8 << 20, 'x');
  auto [replies, err] = client.pipeline({{"SET", "a", big}, {"SET", "b", big}});
  EXPECT_TRUE(err);
  // No partial list is handed out when the connection fails, so replies may be indexed only after
  // the error has been checked.
  EXPECT_TRUE(replies.empty());
}

TEST(RedisClient, ReconnectsAfterTheBackOff) {
  RedisServer server;
  RedisClient client(server.addr(), 0, "", {}, backOff(200ms));
  // The client connects lazily, so stopping the server here makes its very first command meet a
  // refused connect, which starts the 200 ms back-off.
  server.stop();
  EXPECT_TRUE(client.set("k", "v"));
  server.start();
  ASSERT_TRUE(test::waitFor([&] { return !client.set("k", "back"); }));
  EXPECT_EQ(server.run({"GET", "k"}), "back");
  // At least two: the refused attempt and the one that brought the connection back.
  EXPECT_GE(client.connectAttempts(), 2u);
}

TEST(RedisClient, HungServerCostsOneTimeoutThenFailsFast) {
  RedisServer server;
  RedisTiming timing = backOff(60s);
  RedisClient client(server.addr(), 0, "", {}, timing);
  ASSERT_FALSE(client.set("k", "v"));
  // A paused server keeps its socket open but does not answer. No connection error comes to end
  // the wait, as it does with a stopped server; only the command's time limit can.
  server.pause();

  auto start = Clock::now();
  Error err = client.set("k", "v2");
  auto waited = Clock::now() - start;
  EXPECT_TRUE(err);
  EXPECT_FALSE(err.is(ErrRedisBackOff));
  // The 50 ms are slack for timer and measuring differences; a return much earlier would mean that
  // the command failed for some other reason.
  EXPECT_GE(waited, timing.command - 50ms) << "it did wait for the reply";
  EXPECT_LT(waited, 10s) << "but not for ever";

  // A timeout starts the same back-off as a lost connection, so this call does not wait out a
  // second time limit, and no new connect is tried.
  EXPECT_TRUE(client.set("k", "v3").is(ErrRedisBackOff));
  EXPECT_EQ(client.connectAttempts(), 1u);
  server.resume();
}

TEST(RedisClient, ConcurrentUseFromManyThreads) {
  RedisServer server;
  RedisClient client(server.addr(), 1, "");
  constexpr int kThreads = 8, kRounds = 200;
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string key = "own" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        if (client.incrBy("shared", 1).second) ++errors;
        if (client.setEx(key, std::to_string(i), 60s)) ++errors;
        auto [values, err] = client.mget({key});
        // No other thread writes this key, so the value read must be the one just stored. A reply
        // that reached the wrong thread would be counted here.
        if (err || values.size() != 1 || values[0] != std::to_string(i)) ++errors;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  // 8 * 200 = 1600. INCRBY is atomic in the server, so a smaller number would mean that increments
  // were lost on the way.
  EXPECT_EQ(server.run({"GET", "shared"}, 1), std::to_string(kThreads * kRounds));
}

// ---- subscriber ----------------------------------------------------------------------

bool subscribedTo(const RedisServer& server, const std::string& numsub) {
  return test::waitFor([&] { return server.run({"PUBSUB", "NUMSUB", "topic:rtd"}) == numsub; });
}

TOVRIK_SUITE_LABELS(RedisSubscriber, threads);

TEST(RedisSubscriber, DeliversMessagesOfItsChannelsInOrder) {
  RedisServer server;
  RedisClient client(server.addr(), 0, "");
  auto sub = client.subscribe({"topic:rtd", "topic:rtd:l3"});
  ASSERT_TRUE(subscribedTo(server, "[topic:rtd 1]"));

  server.run({"PUBLISH", "topic:rtd", "a=12;b=on"});
  server.run({"PUBLISH", "topic:rtd:l3", "l3_t=7"});
  server.run({"PUBLISH", "topic:rtd:l4", "not ours"});
  // PUBLISH returns the number of receivers, here the one subscriber. The empty payload is still a
  // message and has to arrive as m3, not be taken for silence.
  EXPECT_EQ(client.publish("topic:rtd", "").first, 1);

  auto m1 = sub->next(10s);
  auto m2 = sub->next(10s);
  auto m3 = sub->next(10s);
  ASSERT_TRUE(m1 && m2 && m3);
  EXPECT_EQ(m1->channel, "topic:rtd");
  EXPECT_EQ(m1->payload, "a=12;b=on");
  EXPECT_EQ(m1->pattern, "");
  EXPECT_EQ(m2->channel, "topic:rtd:l3");
  EXPECT_EQ(m2->payload, "l3_t=7");
  EXPECT_EQ(m3->channel, "topic:rtd");
  EXPECT_EQ(m3->payload, "");
  EXPECT_FALSE(sub->next(300ms)) << "nothing from a channel it did not subscribe to";
}

TEST(RedisSubscriber, AReaderFarBehindLosesTheOldestMessagesAndLearnsHowMany) {
  RedisServer server;
  RedisClient client(server.addr(), 0, "");
  // The subscriber holds 3 messages. Of the 10 published, 0 to 6 are dropped to make room and 7, 8
  // and 9 stay.
  auto sub = client.subscribe({"topic:rtd"}, 3);
  ASSERT_TRUE(subscribedTo(server, "[topic:rtd 1]"));
  std::vector<std::vector<std::string>> burst;
  for (int i = 0; i < 10; ++i) burst.push_back({"PUBLISH", "topic:rtd", std::to_string(i)});
  ASSERT_FALSE(client.pipeline(burst).second);

  uint64_t dropped = 0;
  // takeDropped hands out the count since the last call and starts again from 0, so the parts are
  // added up while messages still arrive. Reading with next() before all ten are in would make
  // room and change the number dropped.
  test::waitFor([&] { return (dropped += sub->takeDropped()) >= 7; }, 10s);
  EXPECT_EQ(dropped, 7u);
  for (const char* kept : {"7", "8", "9"}) {
    auto m = sub->next(10s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->payload, kept);
  }
  EXPECT_EQ(sub->takeDropped(), 0u) << "each drop is told once";
}

TEST(RedisSubscriber, ResubscribesByItselfAfterAServerRestart) {
  RedisServer server("pw");
  std::atomic<int> connects{0};
  RedisClient client(
      server.addr(), 4, "pw",
      [&] {
        ++connects;
        return Error();
      },
      backOff(100ms));
  auto sub = client.subscribe({"topic:rtd"});
  ASSERT_TRUE(subscribedTo(server, "[topic:rtd 1]"));
  server.run({"PUBLISH", "topic:rtd", "x=1"});
  auto before = sub->next(10s);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->payload, "x=1");

  server.stop();
  server.start();
  // Nobody reads in the meantime: the subscriber's own thread subscribes again.
  ASSERT_TRUE(subscribedTo(server, "[topic:rtd 1]"));
  server.run({"PUBLISH", "topic:rtd", "x=2"});
  auto after = sub->next(10s);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->payload, "x=2");
  // The client sends no command of its own here, so these calls come from the subscriber's
  // connections: the connect callback runs for them as well, once before the restart and again
  // after it.
  EXPECT_GE(connects.load(), 2);
}

TEST(RedisSubscriber, StopWakesTheReaderEvenWhileServerIsDown) {
  RedisServer server;
  RedisClient client(server.addr(), 0, "", {}, backOff(60s));
  auto live = client.subscribe({"topic:rtd"});
  ASSERT_TRUE(subscribedTo(server, "[topic:rtd 1]"));
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    // next() without a time limit blocks until a message comes or the subscriber is stopped.
    // Nobody publishes here, so only stop() can end this loop and let the join below return.
    while (live->next()) {
    }
    ended = true;
  });
  live->stop();
  reader.join();
  EXPECT_TRUE(ended.load());
  EXPECT_FALSE(live->next(10ms));
  EXPECT_TRUE(subscribedTo(server, "[topic:rtd 0]")) << "its connection is closed";

  server.stop();
  RedisTiming slow = backOff(60s);
  // The subscriber's pause between tries is resubscribe, not backOff: with the default value the
  // outage test below sees subscriptions return within a second despite a 60 s back-off. Raising
  // it gives the stop a long pause to interrupt.
  slow.resubscribe = 60s;
  RedisClient patient(server.addr(), 0, "", {}, slow);
  auto down = patient.subscribe({"topic:rtd"});
  std::this_thread::sleep_for(100ms);  // let it fail its connect and enter the 60 s pause
  auto start = Clock::now();
  // Destroying the subscriber has to end its thread. If the pause were slept to its end, this
  // would take nearly 60 s, which the 30 s limit tells apart from a prompt stop.
  down.reset();
  EXPECT_LT(Clock::now() - start, 30s) << "stop cuts the back-off short";
}

TOVRIK_SUITE_LABELS(RedisOutage, threads);

// However many connections and subscribers notice, the server's going and its return are
// told once each; within a second of the return the subscriptions listen again and the
// commands, whatever back-off they were in, go through.
TEST(RedisOutage, AnOutageAndItsReturnAreToldOnceEachAndAllIsBackWithinASecond) {
  RedisServer server;
  std::mutex mu;
  std::vector<std::string> told;
  // Works on a copy taken under the lock, since the callback may append from a subscriber's thread
  // while the test is reading.
  auto toldNow = [&] {
    std::lock_guard lock(mu);
    return told;
  };
  // Two subscribers and the command connection share this one callback. Without a common up or
  // down state in the client, each of them would report the same outage.
  RedisClient client(server.addr(), 0, "", {}, backOff(60s),
                     [&](bool up, const Error& why, const std::string&) {
                       std::lock_guard lock(mu);
                       told.push_back(up ? "up" : "down " + why.text());
                     });
  auto ctrl = client.subscribe({"gl_ctrl_req"});
  auto rtd = client.subscribe({"topic:rtd"});
  auto bothListen = [&] {
    return server.run({"PUBSUB", "NUMSUB", "gl_ctrl_req", "topic:rtd"}) ==
           "[gl_ctrl_req 1 topic:rtd 1]";
  };
  ASSERT_TRUE(test::waitFor(bothListen));
  ASSERT_FALSE(client.set("k", "1"));
  EXPECT_TRUE(toldNow().empty()) << "the first connection is no return";

  server.stop();
  EXPECT_TRUE(client.set("k", "2"));  // the pooled connection fails: 60 s back-off
  EXPECT_TRUE(client.set("k", "3"));
  ASSERT_TRUE(test::waitFor([&] { return !toldNow().empty(); }));
  std::this_thread::sleep_for(500ms);  // the subscribers keep trying meanwhile

  server.start();
  const auto back = Clock::now();
  ASSERT_TRUE(test::waitFor(bothListen, 5s));
  EXPECT_LT(Clock::now() - back, 1s) << "subscriptions back within a second";
  // The 60 s back-off started by the failed set is still running, so a success this early means
  // that the subscribers' return has ended it for the commands too.
  EXPECT_TRUE(test::waitFor([&] { return !client.set("k", "4"); }, 5s));
  EXPECT_LT(Clock::now() - back, 2s) << "commands need not wait out their back-off";
  EXPECT_EQ(server.run({"GET", "k"}), "4");

  std::this_thread::sleep_for(300ms);  // a late word from a connection would come now
  std::vector<std::string> events = toldNow();
  ASSERT_EQ(events.size(), 2u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[0].rfind("down redis: ", 0), 0u) << events[0];
  EXPECT_EQ(events[1], "up");

  // A restart the commands sleep through is told by the subscribers. The pooled connection
  // from before it then fails once: no new outage, and no back-off for the next command.
  server.stop();
  // The list already holds one down and one up, so the third entry is the new outage and the
  // fourth its end. No command is sent between, which leaves the old connection in the pool.
  ASSERT_TRUE(test::waitFor([&] { return toldNow().size() == 3; }));
  server.start();
  ASSERT_TRUE(test::waitFor([&] { return bothListen() && toldNow().size() == 4; }));
  EXPECT_TRUE(client.set("k", "5"));
  EXPECT_FALSE(client.set("k", "6"));
  std::this_thread::sleep_for(300ms);
  events = toldNow();
  ASSERT_EQ(events.size(), 4u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[3], "up");
}

}  // namespace
}  // namespace tovrik
