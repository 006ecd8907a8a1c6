// The RS-485 master: the start-485 argument, the fixed read that turns a board's reply into
// decoded values, one polling pass, and the endless polling loop with its port search.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "plant/gl.h"
#include "plant/reply_decoder.h"

namespace tovrik {

class BoilerEvents;
class Tx485Server;

// The master's start-up argument "COMn:addr,addr,…" as read: the initial port and the
// addresses in order (an empty entry reads 0, one above 255 reads 255).
struct Tx485Args {
  std::string com;
  std::string list;  // the text after ":"
  std::vector<int> addrs;
};
std::optional<Tx485Args> parse485Args(const std::string& args);

// Fixed read of code `fc` from board `addr`, carrying `sdpl` (not clamped): stores the
// attempt's time and raw reply, then decodes and corrects the reply with the header of the
// boiler found in deps.boilers and stores the link facts. A decoding failure comes back as
// its own error, not as a link error.
std::pair<DatMap, Error> tx_FixRead(const GlDeps& deps, uint8_t addr, uint8_t fc, int sdpl);

// One pass over `boilers`: each boiler's fixed-read step, then its command step. A fault in
// one step costs neither the other step nor the other boilers theirs. A stop request ends
// the pass before the next step.
void workOnce(const BoilerList& boilers, std::stop_token stop = {});

// While no port is open: for `span`, the fixed reads that cannot take place, one boiler after
// the other at the pace the bus would have had, each failing at once and counted as a failed
// read, so the values go "-X-" as they do for a silent board. A stop request ends it.
void missFixedReads(const BoilerList& boilers, std::chrono::milliseconds span,
                    std::stop_token stop = {});

// The RS-485 master, the body of its task: the polling loop over `boilers` on `link` until
// `stop`; while no port answers, a search for a port where one of the boilers' addresses
// answers, every few seconds, told to `events` as the serial port lost or back.
void StartTx485Server(Tx485Server& link, const BoilerList& boilers, BoilerEvents& events,
                      std::stop_token stop);

}  // namespace tovrik
