// The process's Redis client, publishing of decoded values and the
// mirror of values that other installations publish on "topic:rtd".
#include "services/updata.h"

#include "platform/logs.h"
#include "platform/text.h"
#include "services/plant_alarms.h"
#include "services/service_counters.h"

namespace tovrik {

namespace {

// The boiler codes whose channels an installation may mirror; its own are left out.
const char* const kRtdPeerCodes[] = {"l1", "l2", "l3", "l4"};

}  // namespace

// The returned callback keeps both raw pointers, so what they point to must outlive every client
// holding it. Either may be null: its part is skipped, while the error-log line is written
// regardless.
RedisOnLinkChange RedisLinkReport(ServiceCounters* counters, PlantAlarms* alarms) {
  return [counters, alarms](bool up, const Error& why, const std::string& where) {
    if (counters) counters->RedisLinkChanged(up);
    if (up) {
      LOGERR_PRINTLN("redis连接恢复:", where);
      if (alarms) alarms->RedisBack(where);
    } else {
      LOGERR_PRINTLN("redis连接中断:", where, why);
      if (alarms) alarms->RedisLost(where, why.text());
    }
  };
}

std::shared_ptr<RedisClient> ConnectRedis(const RedisSettings& server,
                                          const RedisSentinelSet& sentinels,
                                          RedisOnLinkChange onLinkChange) {
  // Address and database are copied into the inner function, since the client may call it after
  // `server` and the local `named` are gone.
  auto connected = [db = server.db](const std::string& to) {
    return [to, db] {
      DLOG_PRINTF("redis connected %s/%d\n", to, db);
      return Error();
    };
  };
  if (sentinels.addrs.empty()) {
    consolePrintln("连接redis...", server.addr, server.db);
    return std::make_shared<RedisClient>(server.addr, server.db, server.pass,
                                         connected(server.addr), RedisTiming{},
                                         std::move(onLinkChange));
  }
  // "mymaster@10.0.0.1:26379,10.0.0.2:26379": the master's name and who is asked for it.
  std::string named = sentinels.master + "@";
  for (size_t i = 0; i < sentinels.addrs.size(); ++i) named += (i ? "," : "") + sentinels.addrs[i];
  consolePrintln("连接redis...", named, server.db);
  return std::make_shared<RedisClient>(sentinels, server.db, server.pass, connected(named),
                                       RedisTiming{}, std::move(onLinkChange));
}

std::vector<std::string> RtdChannels(const std::vector<std::string>& ownCodes) {
  std::vector<std::string> channels{"topic:rtd"};
  for (const char* code : kRtdPeerCodes) {
    bool own = false;
    // Compares text, not pointers: own codes l1 and l2 leave topic:rtd, topic:rtd:l3 and
    // topic:rtd:l4. An own code outside the table removes nothing.
    for (const auto& c : ownCodes) own |= c == code;
    if (!own) channels.push_back(std::string("topic:rtd:") + code);
  }
  return channels;
}

std::map<std::string, std::string> ParseToMap(const std::string& kvstr, const std::string& kvps,
                                              const std::string& kvs) {
  std::map<std::string, std::string> out;
  for (std::string_view piece : splitAt(kvstr, kvps)) {
    // An empty `kvs` would be found at position 0 and give every piece an empty key, so it counts
    // as absent. With ";" and "=", the text "a=1;b;c=x=y" gives a as "1", b as empty text and c as
    // "x=y".
    size_t at = kvs.empty() ? std::string::npos : piece.find(kvs);
    if (at == std::string::npos)
      out[std::string(piece)] = "";
    else
      out[std::string(piece.substr(0, at))] = piece.substr(at + kvs.size());
  }
  return out;
}

void MirrorRtdPayload(const std::string& payload, Rtd& store) {
  // Because of the map, a key repeated in one payload is set once, with its last value, and keys
  // are set in sorted order, not the payload's.
  for (auto& [key, value] : ParseToMap(payload, ";", "=")) {
    if (auto n = parseInt32(value))
      store.Set(key, *n);
    else
      store.Set(key, value);
  }
}

std::optional<RedisMessage> NextMessage(RedisSubscriber& sub) {
  std::optional<RedisMessage> msg = sub.next();
  // Asked before `msg` is looked at, so losses are reported even when the subscription has ended
  // and the result is empty.
  if (uint64_t dropped = sub.takeDropped())
    LOGERR_PRINTLN("redis订阅消息积压，已丢弃最早的消息:", dropped);
  return msg;
}

void MirrorRtdMessages(RedisSubscriber& sub, Rtd& store) {
  while (auto msg = NextMessage(sub)) MirrorRtdPayload(msg->payload, store);
}

void Subscribe_rtd(RedisClient& client, const BoilerList& boilers, Rtd& store,
                   std::stop_token stop) {
  std::vector<std::string> own;
  for (const auto& gl : boilers) own.push_back(gl->code());
  std::vector<std::string> channels = RtdChannels(own);
  consolePrintln("listen to topic:", channels);
  std::unique_ptr<RedisSubscriber> sub = client.subscribe(channels);
  // Declared after `sub` to be destroyed first: its destructor waits for a callback running on
  // another thread, which still uses `sub`. If stop was already requested, the callback runs right
  // here, before the loop begins.
  std::stop_callback unsubscribe(stop, [&sub] { sub->stop(); });
  MirrorRtdMessages(*sub, store);
}

}  // namespace tovrik
