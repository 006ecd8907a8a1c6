// Redis link settings, the process's Redis client, publishing of decoded values and the
// mirror of values that other installations publish on "topic:rtd".
#include "updata.h"

#include <mutex>

#include "gl.h"
#include "logs.h"
#include "plant_alarms.h"
#include "platform/text.h"
#include "service_counters.h"

namespace tovrik {

std::string redis_addr = "127.0.0.1:6379";
int redis_db = 1;
std::string redis_pass;
RedisSentinelSet redis_sentinels;
std::shared_ptr<RedisClient> rdsc;

namespace {

// The boiler codes whose channels an installation may mirror; its own are left out.
const char* const kRtdPeerCodes[] = {"l1", "l2", "l3", "l4"};

}  // namespace

RedisOnLinkChange RedisLinkReport() {
  // The handler captures nothing and reaches only process-wide objects, so the client may keep it
  // long after this call has returned.
  return [](bool up, const Error& why, const std::string& where) {
    serviceCounters.RedisLinkChanged(up);
    if (up) {
      LOGERR_PRINTLN("redis连接恢复:", where);
      plantAlarms.RedisBack(where);
    } else {
      LOGERR_PRINTLN("redis连接中断:", where, why);
      plantAlarms.RedisLost(where, why.text());
    }
  };
}

void ConnectRedis() {
  // One lock covers both the test and the creation; without it, two tasks that found rdsc empty at
  // the same moment would each build a client.
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (rdsc) return;
  serviceCounters.RedisStarted();
  // Builds the client's connect callback for a given address. Address and database number are
  // captured by value, because the callback outlives this function.
  auto connected = [db = redis_db](const std::string& to) {
    return [to, db] {
      DLOG_PRINTF("redis connected %s/%d\n", to, db);
      return Error();
    };
  };
  if (redis_sentinels.addrs.empty()) {
    consolePrintln("连接redis...", redis_addr, redis_db);
    rdsc = std::make_shared<RedisClient>(redis_addr, redis_db, redis_pass, connected(redis_addr),
                                         RedisTiming{}, RedisLinkReport());
    return;
  }
  // "mymaster@10.0.0.1:26379,10.0.0.2:26379": the master's name and who is asked for it.
  std::string sentinels = redis_sentinels.master + "@";
  for (size_t i = 0; i < redis_sentinels.addrs.size(); ++i)
    sentinels += (i ? "," : "") + redis_sentinels.addrs[i];
  consolePrintln("连接redis...", sentinels, redis_db);
  rdsc = std::make_shared<RedisClient>(redis_sentinels, redis_db, redis_pass, connected(sentinels),
                                       RedisTiming{}, RedisLinkReport());
}

std::string RedisValueText(const RtdValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The branch is picked at compile time from the alternative's type, so a new alternative
        // that std::to_string does not accept stops the build here.
        if constexpr (std::is_same_v<T, bool>)
          return v ? "1" : "0";
        else if constexpr (std::is_same_v<T, std::string>)
          return v;
        else
          return std::to_string(v);
      },
      value);
}

std::string RedisValueText(const DatValue& value) {
  if (const auto* i = std::get_if<int32_t>(&value)) return std::to_string(*i);
  // Relies on text being the only other alternative; with a third one, std::get would throw
  // std::bad_variant_access.
  return std::get<std::string>(value);
}

// Own codes l1 and l2 give "topic:rtd", "topic:rtd:l3" and "topic:rtd:l4"; an own code outside the
// table, such as l5, changes nothing.
std::vector<std::string> RtdChannels(const std::vector<std::string>& ownCodes) {
  std::vector<std::string> channels{"topic:rtd"};
  for (const char* code : kRtdPeerCodes) {
    bool own = false;
    for (const auto& c : ownCodes) own |= c == code;
    if (!own) channels.push_back(std::string("topic:rtd:") + code);
  }
  return channels;
}

std::map<std::string, std::string> ParseToMap(const std::string& kvstr, const std::string& kvps,
                                              const std::string& kvs) {
  std::map<std::string, std::string> out;
  for (std::string_view piece : splitAt(kvstr, kvps)) {
    // An empty `kvs` would be found at position 0 and make each key empty, so the whole piece
    // becomes the key instead. With ";" and "=", "a=1;b=x=y;c" gives a → "1", b → "x=y" and c →
    // "".
    size_t at = kvs.empty() ? std::string::npos : piece.find(kvs);
    if (at == std::string::npos)
      out[std::string(piece)] = "";
    else
      out[std::string(piece.substr(0, at))] = piece.substr(at + kvs.size());
  }
  return out;
}

void MirrorRtdPayload(const std::string& payload, Rtd& store) {
  for (auto& [key, value] : ParseToMap(payload, ";", "=")) {
    if (auto n = parseInt32(value))
      store.Set(key, *n);
    else
      store.Set(key, value);
  }
}

std::optional<RedisMessage> NextMessage(RedisSubscriber& sub) {
  std::optional<RedisMessage> msg = sub.next();
  // Asked after the wait and whatever it returned, so a loss is still logged when the subscription
  // has just ended.
  if (uint64_t dropped = sub.takeDropped())
    LOGERR_PRINTLN("redis订阅消息积压，已丢弃最早的消息:", dropped);
  return msg;
}

void MirrorRtdMessages(RedisSubscriber& sub, Rtd& store) {
  while (auto msg = NextMessage(sub)) MirrorRtdPayload(msg->payload, store);
}

void Subscribe_rtd(std::stop_token stop) {
  // The boilers' codes decide the channels, so glList must be complete before it is read; a stop
  // during the wait ends the task with nothing subscribed.
  if (!waitGlListReady(stop)) return;
  std::vector<std::string> own;
  for (const auto& gl : glList) own.push_back(gl->code());
  std::vector<std::string> channels = RtdChannels(own);
  ConnectRedis();
  consolePrintln("listen to topic:", channels);
  std::unique_ptr<RedisSubscriber> sub = rdsc->subscribe(channels);
  // Ends the blocking wait in the loop below. It must be declared after `sub`: destroyed first, it
  // waits for a callback in progress, so stop() cannot reach a subscriber that is gone. If the
  // stop came earlier, the callback runs right here.
  std::stop_callback unsubscribe(stop, [&sub] { sub->stop(); });
  MirrorRtdMessages(*sub, gl_rtds);
}

}  // namespace tovrik
