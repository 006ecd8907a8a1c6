// The system-argument sync: the Redis set "xt_keys" names plant-wide keys; those that belong
// to other installations' boilers are copied into the store every few seconds.
#include "plant/gl.h"
#include "platform/logs.h"
#include "platform/task_table.h"
#include "services/updata.h"

namespace tovrik {

namespace {

constexpr const char* kXtKeys = "xt_keys";
// What an empty or missing "xt_keys" is filled with.
const std::vector<std::string> kXtKeysDefault = {"l2_sx_sw", "l4_sx_sw"};
// What the "sync:" line shows for a key that has no text value.
constexpr const char* kNoValue = "<nil>";

bool hasPrefix(const std::string& key, const std::vector<std::string>& prefixes) {
  for (const auto& p : prefixes)
    if (key.compare(0, p.size(), p) == 0) return true;
  return false;
}

}  // namespace

std::vector<std::string> GlPrefixes(const BoilerList& boilers) {
  std::vector<std::string> out;
  for (const auto& gl : boilers) out.push_back("l" + std::to_string(gl->addr()));
  return out;
}

void SyncXtArgsOnce(RedisClient& client, const std::vector<std::string>& prefixes, Rtd& store) {
  auto [members, err] = client.smembers(kXtKeys);
  if (err) return;
  if (members.empty()) {
    (void)client.sadd(kXtKeys, kXtKeysDefault);
    return;
  }
  std::vector<std::string> selected;
  for (const auto& m : members)
    if (!hasPrefix(m, prefixes)) selected.push_back(m);
  consolePrintln(kXtKeys, members, selected);
  if (selected.empty()) return;

  auto [values, mgetErr] = client.mget(selected);
  if (mgetErr || values.size() != selected.size()) return;
  for (size_t i = 0; i < selected.size(); ++i) {
    const std::optional<std::string>& v = values[i];
    consolePrintln("sync:", selected[i], v ? *v : std::string(kNoValue));
    if (v)
      store.Set(selected[i], *v);
    else
      consolePrintln("Err:unknow type");
  }
}

void StartSyncXtArgs(RedisClient& client, const std::vector<std::string>& prefixes, Rtd& store,
                     std::chrono::milliseconds period, std::stop_token stop) {
  consolePrintln("glprefix=", prefixes);
  while (!stop.stop_requested()) {
    SyncXtArgsOnce(client, prefixes, store);
    if (!sleepUnlessStopped(period, stop)) return;
  }
}

}  // namespace tovrik
