// Redis link settings, publishing of live values, subscribers, control requests,
// system-argument sync and data auto-save.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "funcs.h"
#include "platform/redis_client.h"
#include "rtd.h"

namespace tovrik {

// Set by the flags, then overridden by the configuration file's section "redis".
extern std::string redis_addr;
extern int redis_db;
extern std::string redis_pass;

// The Redis client of the process; created once by ConnectRedis, safe for concurrent use.
extern std::shared_ptr<RedisClient> rdsc;

// ---- Redis link and publishing ---------------------------------------------------------
// rdsc is created by the master before it fills glList, so a task that has passed
// waitGlListReady() may use it without calling ConnectRedis again.

// Expiry of every live value written to Redis.
inline constexpr std::chrono::seconds kRtdExpiry{60};

// Creates rdsc unless it exists ("连接redis..." on the console, once). Connects lazily:
// an unreachable Redis costs nothing here. Safe to call from several tasks at once.
void ConnectRedis();

// A live value as Redis receives it: integers in decimal, booleans "1"/"0", text unchanged.
std::string RedisValueText(const RtdValue& value);
std::string RedisValueText(const DatValue& value);

// Every entry of one decoded reply as SET key value EX 60, all in one pipelined round trip
// so that a slow or absent Redis costs the bus one short wait, not one per value. Results
// are not examined: a value that did not arrive is written again on its next update.
void UpdateGlRtd(const DatMap& dats);

// "topic:rtd", then "topic:rtd:" + each of l1..l4 that is not one of `ownCodes`.
std::vector<std::string> RtdChannels(const std::vector<std::string>& ownCodes);

// Splits `kvstr` at every `kvps` into pairs, each at its first `kvs`; later keys win.
std::map<std::string, std::string> ParseToMap(const std::string& kvstr, const std::string& kvps,
                                              const std::string& kvs);

// Stores the pairs of one "topic:rtd" payload ("k=v;k=v") into `store`: a decimal value
// within 32 bits as an integer, anything else as text.
void MirrorRtdPayload(const std::string& payload, Rtd& store);

// Mirrors every message of `sub` into `store` until the subscription ends.
void MirrorRtdMessages(RedisSubscriber& sub, Rtd& store);

// Task body: waits for glList, subscribes to RtdChannels of its boilers and mirrors every
// message into gl_rtds. The subscription re-subscribes by itself after a loss of Redis.
// Returns only if the subscription ends.
void Subscribe_rtd();

}  // namespace tovrik
