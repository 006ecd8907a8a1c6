// The board-simulator mode (-start-kzb): one simulated control board on a serial port,
// served by the task table until SIGINT or SIGTERM.
#pragma once

#include <functional>
#include <string>

namespace tovrik {

// Entry of the simulator mode for the value of -start-kzb. A bad value prints
// "无效参数:start-kzb=…", calls `printUsage` (the flag usage on standard error) and returns 1
// for the caller to exit with; a good one serves until SIGINT or SIGTERM and returns the
// status of the stop.
int RunKzbSimulator(const std::string& args, const std::function<void()>& printUsage = {});

}  // namespace tovrik
