// The board-simulator mode: the argument read, the simulator served from the task table.
#include "app/simulator_mode.h"

#include "app/tasks.h"
#include "platform/logs.h"
#include "tools/kzbSimulator.h"

namespace tovrik {

int RunKzbSimulator(const std::string& args, const std::function<void()>& printUsage) {
  auto parsed = parseKzbArgs(args);
  if (!parsed) {
    consolePrintf("无效参数:start-kzb=%s\n", args);
    if (printUsage) printUsage();
    return 1;
  }
  KzbSimulator sim(parsed->com, parsed->addr);
  // The register memory outlives a run of the task after a fault.
  return RunTasksUntilStopped([&sim](TaskTable& tasks) {
    tasks.start("KzbSimulator", [&sim](std::stop_token stop) {
      std::stop_callback stopServing(stop, [&sim] { sim.Stop(); });
      sim.Start();
    });
    return true;
  });
}

}  // namespace tovrik
