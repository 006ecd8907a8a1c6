// The allowlist of control clients: the first line is the client's address, every further
// line an entry of the list (exact address, "10.0.1."-style prefix, CIDR block). Besides
// running clean, two things must hold: a block admits the address it is written with, and an
// entry that is no block admits the client whose address is the entry's own text.
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "platform/address_block.h"
#include "platform/ini.h"
#include "platform/text.h"
#include "services/httpd.h"

using namespace tovrik;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [client, rest] = fuzz::firstLine(fuzz::asText(data, size));
  std::vector<std::string> entries;
  while (!rest.empty()) {
    auto [entry, more] = fuzz::firstLine(rest);
    // Commas, backslashes and the dialect's quoting would split or change the entry on its
    // way through the configuration file: those are the INI target's matter.
    if (!entry.empty() && entry.find_first_of(",\\\"'`%;#\r") == std::string_view::npos &&
        trimBlanks(entry) == entry) {
      entries.emplace_back(entry);
    }
    rest = more;
  }
  std::string auth;
  for (const std::string& e : entries) auth += (auth.empty() ? "" : ",") + e;
  IniFile ini;
  if (ini.loadText("[http]\nauth = " + auth + "\n", "fuzz.ini")) return 0;
  HttpServer server;
  server.buildAllowlist(ini);
  (void)server.IsAllow("host", std::string(client));

  for (const std::string& e : entries) {
    if (std::optional<AddressBlock> block = AddressBlock::parse(e)) {
      (void)block->contains(client);
      if (!block->contains(std::string_view(e).substr(0, e.find('/')))) std::abort();
    } else if (e.find('/') == std::string::npos && !server.IsAllow("host", e)) {
      std::abort();
    }
  }
  return 0;
}
