// Redis link settings, publishing of live values, subscribers, control requests,
// system-argument sync and data auto-save.
#pragma once

#include <memory>
#include <string>

#include "platform/redis_client.h"

namespace tovrik {

// Set by the flags, then overridden by the configuration file's section "redis".
extern std::string redis_addr;
extern int redis_db;
extern std::string redis_pass;

// The Redis client of the process; created once by ConnectRedis, safe for concurrent use.
extern std::shared_ptr<RedisClient> rdsc;

}  // namespace tovrik
