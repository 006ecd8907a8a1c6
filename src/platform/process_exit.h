// Ending the process from one task while others still run.
#pragma once

namespace tovrik {

// Flushes the standard streams and ends the process with `status` without running static
// destructors: the other tasks keep using the process-wide state until the very end.
[[noreturn]] void exitWhileTasksRun(int status);

}  // namespace tovrik
