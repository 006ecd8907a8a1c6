// Plain SETs of model values on the process's Redis client.
#include "redis_publish.h"

#include "updata.h"

namespace tovrik {

void redisPut(const std::string& key, const std::string& value, std::chrono::seconds ttl) {
  // Holds a reference of its own, so the client outlives the call.
  std::shared_ptr<RedisClient> c = rdsc;
  if (!c) return;
  // A zero or negative ttl sends a plain SET.
  if (ttl.count() > 0)
    (void)c->setEx(key, value, ttl);
  else
    (void)c->set(key, value);
}

void redisPutAll(const std::vector<std::pair<std::string, std::string>>& kvs,
                 std::chrono::seconds ttl) {
  std::shared_ptr<RedisClient> c = rdsc;
  if (!c || kvs.empty()) return;
  std::vector<std::vector<std::string>> cmds;
  cmds.reserve(kvs.size());
  // One command per pair, in the order given, each with its own expiry: ("a", "1") with 60 seconds
  // becomes SET a 1 EX 60.
  for (const auto& [k, v] : kvs) {
    if (ttl.count() > 0)
      cmds.push_back({"SET", k, v, "EX", std::to_string(ttl.count())});
    else
      cmds.push_back({"SET", k, v});
  }
  (void)c->pipeline(cmds);
}

}  // namespace tovrik
