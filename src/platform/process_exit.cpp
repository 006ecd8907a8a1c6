// Ending the process from one task while others still run.
#include "platform/process_exit.h"

#include <cstdio>
#include <cstdlib>

namespace tovrik {

void exitWhileTasksRun(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace tovrik
