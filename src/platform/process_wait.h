// Waiting for another process to end, by process id (`--wait-pid`: a new
// copy waits for the one that started it).
#pragma once

#include <chrono>

namespace tavrio::platform {

enum class ProcessWait {
  Exited,    // the process ended (or had ended) within the limit
  TimedOut,  // still running when the limit passed
  NotFound,  // no such process, or it cannot be watched (another user's)
};

// Waits until process `pid` ends, at most `limit`. The process is watched
// through a handle to it (a pidfd, a process handle), so a later process that
// reuses the number is never mistaken for it once the wait has begun.
[[nodiscard]] ProcessWait WaitForProcessExit(int pid, std::chrono::milliseconds limit);

}  // namespace tavrio::platform
