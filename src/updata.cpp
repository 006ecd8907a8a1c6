// Redis link settings shared by every task that talks to Redis.
#include "updata.h"

namespace tovrik {

std::string redis_addr = "127.0.0.1:6379";
int redis_db = 1;
std::string redis_pass;
std::shared_ptr<RedisClient> rdsc;

}  // namespace tovrik
