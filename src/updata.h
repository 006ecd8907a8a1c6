// Redis link settings, publishing of live values, subscribers, control requests,
// system-argument sync and data auto-save.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/redis_client.h"
#include "platform/timefmt.h"
#include "reply_decoder.h"
#include "rtd.h"

namespace tovrik {

// Set by the flags, then overridden by the configuration file's section "redis".
extern std::string redis_addr;
extern int redis_db;
extern std::string redis_pass;
// Set by the configuration file's keys sentinel, master and sentinel_auth; without sentinels
// (empty addrs) the server is redis_addr, with them the master they name.
extern RedisSentinelSet redis_sentinels;

// The Redis client of the process; created once by ConnectRedis, safe for concurrent use.
extern std::shared_ptr<RedisClient> rdsc;

// ---- Redis link and publishing ---------------------------------------------------------
// rdsc is created by the master before it fills glList, so a task that has passed
// waitGlListReady() may use it without calling ConnectRedis again.

// The error-log records of the Redis link: "redis连接中断:" with the address and the failure
// when the server becomes unreachable, "redis连接恢复:" with the address when it is back;
// one each per outage, whichever connection or task noticed it. With sentinels the address
// is the master's that was lost or found.
RedisOnLinkChange RedisLinkReport();

// Creates rdsc unless it exists ("连接redis..." on the console, once), on redis_addr or, with
// sentinels, on the master they name. Connects lazily: an unreachable Redis costs nothing
// here. Safe to call from several tasks at once.
void ConnectRedis();

// A live value as Redis receives it: integers in decimal, booleans "1"/"0", text unchanged.
std::string RedisValueText(const RtdValue& value);
std::string RedisValueText(const DatValue& value);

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

// Task body: waits for glList, subscribes to RtdChannels of its boilers and mirrors every
// message into gl_rtds. The subscription re-subscribes by itself after a loss of Redis.
// Returns when `stop` is requested or the subscription ends.
void Subscribe_rtd(std::stop_token stop);

// ---- Control requests ------------------------------------------------------------------

// Interprets one request of "gl_ctrl_req": "<gl>_<sb>,<action>[,<value>]" (or "<sb>,..."),
// the actions mbpl, sxpl, xxpl (with a decimal value) and start, stop. Settings are
// journalled; rejections are console lines. True when the request reached an action
// (an unknown action included), false when it was rejected.
bool Deal_gl_ctrl(const std::string& msg);

// The message loop: messages of "gl_ctrl_req" to Deal_gl_ctrl, any other printed on the
// console; one at a time, in arrival order. Returns when the subscription ends.
void Subscribe_ctrl(RedisSubscriber& sub);
// Task body: waits for glList, subscribes "gl_ctrl_req" on rdsc and runs the loop above
// until `stop` (a request being handled is finished first) or the end of the subscription.
void Subscribe_ctrl(std::stop_token stop);

// ---- System-argument sync --------------------------------------------------------------

inline constexpr std::chrono::seconds kSyncXtArgsPeriod{5};
// After creating a missing client, before the first pass with it.
inline constexpr std::chrono::seconds kSyncXtArgsNoClientWait{3};

// "l" + the bus address of every boiler of glList, in list order.
std::vector<std::string> GlPrefixes();

// One pass: SMEMBERS "xt_keys" (filled with "l2_sx_sw" and "l4_sx_sw" when empty), then the
// members that begin with none of `prefixes` read in one MGET and stored as text. Redis
// errors end the pass quietly.
void SyncXtArgsOnce(RedisClient& client, const std::vector<std::string>& prefixes, Rtd& store);

// The task's loop: prints "glprefix=" and `prefixes`, then a pass on rdsc into gl_rtds every
// `period` until `stop`; while rdsc does not exist, ConnectRedis and a wait of
// `noClientWait` instead. Passes go on through any loss of Redis, as the client reconnects
// by itself.
void StartSyncXtArgs(const std::vector<std::string>& prefixes, std::chrono::milliseconds period,
                     std::chrono::milliseconds noClientWait, std::stop_token stop);
// Task body: waits for glList, then the loop above with GlPrefixes() and a 5 s period,
// until `stop`.
void StartSyncXtArgs(std::stop_token stop);

// ---- Data auto-save --------------------------------------------------------------------

inline constexpr std::chrono::seconds kAutoSavePeriod{60};

// "gl12-ls.dat" when some address is 1 or 2, else "gl45-ls.dat".
std::string AutoSaveDatName(const std::vector<int>& addrs);
// "<ISO-8601 time of t> <dump>\n".
std::string AutoSaveDatLine(WallTime t, const std::string& dump);

// Prints "start AutoSaveDat: " and `path`, then every `period` (the first tick one period
// after the start) appends the line of the tick's time and the dump of `store` to `path`
// through AppendFile, until `stop`.
void AutoSaveDat(const std::string& path, const Rtd& store, std::chrono::milliseconds period,
                 std::stop_token stop);
// appCfg.dir4Dat joined with AutoSaveDatName of the addresses in glList.
std::string AutoSaveDatPath();
// Task body: waits for glList, then the loop above on AutoSaveDatPath() and gl_rtds with a
// 60 s period, until `stop`.
void AutoSaveDat(std::stop_token stop);

}  // namespace tovrik
