/*
 * Waits on a pidfd with poll against a fixed deadline, so signals that interrupt the wait do not
 * lengthen it.
 */
#include "platform/process_wait.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/unique_fd.h"

namespace tavrio::platform {

ProcessWait WaitForProcessExit(int pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return ProcessWait::NotFound;
  // A pidfd becomes readable when the process ends.
  const UniqueFd fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!fd) return ProcessWait::NotFound;
  pollfd p{fd.Get(), POLLIN, 0};
  int rc;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    // Worked out anew on each pass: with a limit of 500 ms and an interruption after 200, the next
    // poll gets about 300.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    rc = poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
  } while (rc < 0 && errno == EINTR);
  return rc == 0 ? ProcessWait::TimedOut : ProcessWait::Exited;
}

}  // namespace tavrio::platform
