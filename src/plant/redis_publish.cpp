// Publishing on a Redis client: SETs and the energy increment pipelined, results left to the
// client's own error handling.
#include "plant/redis_publish.h"

#include "platform/redis_client.h"

namespace tovrik {

namespace {

std::vector<std::vector<std::string>> setCommands(const KeyValues& kvs, std::chrono::seconds ttl) {
  std::vector<std::vector<std::string>> cmds;
  // The extra place is for the INCRBY that setAllAndIncrBy appends.
  cmds.reserve(kvs.size() + 1);
  for (const auto& [k, v] : kvs) {
    // A SET without EX also clears an expiry the key already had, so a value written with
    // kNoExpiry stays.
    if (ttl.count() > 0)
      cmds.push_back({"SET", k, v, "EX", std::to_string(ttl.count())});
    else
      cmds.push_back({"SET", k, v});
  }
  return cmds;
}

}  // namespace

RedisPublisher::RedisPublisher(std::function<std::shared_ptr<RedisClient>()> client)
    : client_(std::move(client)) {}

void RedisPublisher::setAll(const KeyValues& kvs, std::chrono::seconds ttl) {
  // The local shared_ptr keeps this client alive until the pipeline returns, even if the provider
  // changes to another one meanwhile.
  std::shared_ptr<RedisClient> c = client_();
  if (!c || kvs.empty()) return;
  (void)c->pipeline(setCommands(kvs, ttl));
}

std::optional<int64_t> RedisPublisher::setAllAndIncrBy(const KeyValues& kvs,
                                                       std::chrono::seconds ttl,
                                                       const std::string& counter, int64_t by) {
  std::shared_ptr<RedisClient> c = client_();
  // An empty kvs is no reason to return here, unlike in setAll: the increment is still due.
  if (!c) return std::nullopt;
  std::vector<std::vector<std::string>> cmds = setCommands(kvs, ttl);
  cmds.push_back({"INCRBY", counter, std::to_string(by)});
  auto [replies, err] = c->pipeline(cmds);
  // Replies come in command order, so with equal counts the last one belongs to the INCRBY. A
  // failed SET before it does not affect the result.
  if (err || replies.size() != cmds.size()) return std::nullopt;
  const RedisReply& last = replies.back();
  if (last.kind != RedisReply::Kind::Integer) return std::nullopt;
  return last.integer;
}

std::string RedisValueText(const RtdValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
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
  // DatValue holds either an integer or a marker text, so the std::get below cannot throw for a
  // value that is not an integer.
  if (const auto* i = std::get_if<int32_t>(&value)) return std::to_string(*i);
  return std::get<std::string>(value);
}

void UpdateGlRtd(Publisher& redis, const DatMap& dats) {
  // DecodeDat leaves the map empty on an error, so such a reply renews no key and the earlier
  // values run out with their expiry.
  if (dats.empty()) return;
  KeyValues kvs;
  kvs.reserve(dats.size());
  for (const auto& [key, value] : dats) kvs.emplace_back(key, RedisValueText(value));
  redis.setAll(kvs, kRtdExpiry);
}

}  // namespace tovrik
