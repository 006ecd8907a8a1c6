// The Redis client's creation, publishing of live values, subscribers, control requests,
// system-argument sync and data auto-save.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "plant/gl.h"
#include "plant/reply_decoder.h"
#include "plant/rtd.h"
#include "platform/append_file.h"
#include "platform/redis_client.h"
#include "platform/redis_sentinel.h"
#include "platform/timefmt.h"

namespace tovrik {

class PlantAlarms;
class ServiceCounters;

// ---- Redis link and publishing ---------------------------------------------------------

// The error-log records of the Redis link: "redis连接中断:" with the address and the failure
// when the server becomes unreachable, "redis连接恢复:" with the address when it is back;
// one each per outage, whichever connection or task noticed it. With sentinels the address
// is the master's that was lost or found. Each change is also counted in `counters` and
// raised or cleared in `alarms`, when given.
RedisOnLinkChange RedisLinkReport(ServiceCounters* counters, PlantAlarms* alarms);

// The process's Redis client ("连接redis..." on the console): on `server`'s address or, with
// sentinels (`sentinels.addrs` not empty), on the master they name, with `server`'s database
// and password. Connects lazily: an unreachable Redis costs nothing here. The client is safe
// for concurrent use.
std::shared_ptr<RedisClient> ConnectRedis(const RedisSettings& server,
                                          const RedisSentinelSet& sentinels,
                                          RedisOnLinkChange onLinkChange);

// "topic:rtd", then "topic:rtd:" + each of l1..l4 that is not one of `ownCodes`.
std::vector<std::string> RtdChannels(const std::vector<std::string>& ownCodes);

// Splits `kvstr` at every `kvps` into pairs, each at its first `kvs`; later keys win.
std::map<std::string, std::string> ParseToMap(const std::string& kvstr, const std::string& kvps,
                                              const std::string& kvs);

// Stores the pairs of one "topic:rtd" payload ("k=v;k=v") into `store`: a decimal value
// within 32 bits as an integer, anything else as text.
void MirrorRtdPayload(const std::string& payload, Rtd& store);

// The next message of a task's subscription, waiting for it; empty once the subscription
// ends. Messages dropped because the task fell far behind are reported in the error log.
std::optional<RedisMessage> NextMessage(RedisSubscriber& sub);

// Mirrors every message of `sub` into `store` until the subscription ends.
void MirrorRtdMessages(RedisSubscriber& sub, Rtd& store);

// Task body: subscribes on `client` to RtdChannels of `boilers` and mirrors every message
// into `store`. The subscription re-subscribes by itself after a loss of Redis. Returns when
// `stop` is requested or the subscription ends.
void Subscribe_rtd(RedisClient& client, const BoilerList& boilers, Rtd& store,
                   std::stop_token stop);

// ---- Control requests ------------------------------------------------------------------

// Where control requests act: the boilers, and the alarms service that records each request
// as an event.
struct CtrlTarget {
  const BoilerList& boilers;
  PlantAlarms& alarms;
};

// Interprets one request of "gl_ctrl_req": "<gl>_<sb>,<action>[,<value>]" (or "<sb>,..."),
// the actions mbpl, sxpl, xxpl (with a decimal value) and start, stop. Settings are
// journalled; rejections are console lines. True when the request reached an action
// (an unknown action included), false when it was rejected.
bool Deal_gl_ctrl(const CtrlTarget& target, const std::string& msg);

// The message loop: messages of "gl_ctrl_req" to Deal_gl_ctrl, any other printed on the
// console; one at a time, in arrival order. Returns when the subscription ends.
void Subscribe_ctrl(RedisSubscriber& sub, const CtrlTarget& target);
// Task body: subscribes "gl_ctrl_req" on `client` and runs the loop above until `stop` (a
// request being handled is finished first) or the end of the subscription.
void Subscribe_ctrl(RedisClient& client, const CtrlTarget& target, std::stop_token stop);

// ---- System-argument sync --------------------------------------------------------------

inline constexpr std::chrono::seconds kSyncXtArgsPeriod{5};

// "l" + the bus address of every boiler, in list order.
std::vector<std::string> GlPrefixes(const BoilerList& boilers);

// One pass: SMEMBERS "xt_keys" (filled with "l2_sx_sw" and "l4_sx_sw" when empty), then the
// members that begin with none of `prefixes` read in one MGET and stored as text. Redis
// errors end the pass quietly.
void SyncXtArgsOnce(RedisClient& client, const std::vector<std::string>& prefixes, Rtd& store);

// The task's body: prints "glprefix=" and `prefixes`, then a pass on `client` into `store`
// every `period` (kSyncXtArgsPeriod in the controller) until `stop`. Passes go on through
// any loss of Redis, as the client reconnects by itself.
void StartSyncXtArgs(RedisClient& client, const std::vector<std::string>& prefixes, Rtd& store,
                     std::chrono::milliseconds period, std::stop_token stop);

// ---- Data auto-save --------------------------------------------------------------------

inline constexpr std::chrono::seconds kAutoSavePeriod{60};

// "gl12-ls.dat" when some address is 1 or 2, else "gl45-ls.dat".
std::string AutoSaveDatName(const std::vector<int>& addrs);
// "<ISO-8601 time of t> <dump>\n".
std::string AutoSaveDatLine(WallTime t, const std::string& dump);

// Prints "start AutoSaveDat: " and `path`, then every `period` (the first tick one period
// after the start) appends the line of the tick's time and the dump of `store` to `path`
// through AppendFile (its outcome told to `watch`, when given), until `stop`.
void AutoSaveDat(const std::string& path, const Rtd& store, std::chrono::milliseconds period,
                 std::stop_token stop, WriteWatch* watch = nullptr);
// The data directory `dir4Dat` joined with AutoSaveDatName of the boilers' addresses.
std::string AutoSaveDatPath(const std::string& dir4Dat, const BoilerList& boilers);

}  // namespace tovrik
