// Redis link settings, publishing of live values, subscribers, control requests,
// system-argument sync and data auto-save.
#pragma once

#include <string>

namespace tovrik {

// Set by the flags, then overridden by the configuration file's section "redis".
extern std::string redis_addr;
extern int redis_db;
extern std::string redis_pass;

}  // namespace tovrik
