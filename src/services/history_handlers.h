// The historian's routes: ctx + "/history" (points of some series over a span, as JSON or
// CSV) and ctx + "/energy" (a boiler's output energy per hour, day or month).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/http_message.h"

namespace tovrik {

class Historian;

// Keys a request may ask for at once.
inline constexpr size_t kMaxHistoryKeys = 64;

// GET ?keys=k1,k2&from=<unix s>&to=<unix s>[&step=<s>][&format=csv]. Without a historian
// 503; bad parameters 400 with the reason.
void hdlr_history(Historian* historian, HttpResponse& res, const HttpRequest& req);
// GET ?gl=<code>&by=hour|day|month&from=&to=[&format=csv]
// → {"gl","by","unit":"kJ","energy":[[t,kJ|null],…]}, or a CSV file of the same periods.
void hdlr_energy(Historian* historian, HttpResponse& res, const HttpRequest& req);

enum class EnergyPeriod { kHour, kDay, kMonth };
// The local-time starts of the periods that meet [from, to], and the end of the last one;
// nullopt when that would be more than `most` periods.
std::optional<std::vector<int64_t>> periodBounds(int64_t from, int64_t to, EnergyPeriod by,
                                                 size_t most);

}  // namespace tovrik
