#include "platform/process_wait.h"

#include <windows.h>

#include <algorithm>

namespace tavrio::platform {

ProcessWait WaitForProcessExit(int pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return ProcessWait::NotFound;
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return ProcessWait::NotFound;
  // INFINITE is a reserved value; a longer limit waits just short of it.
  const auto ms = std::clamp<long long>(limit.count(), 0, INFINITE - 1);
  const DWORD rc = WaitForSingleObject(h, static_cast<DWORD>(ms));
  CloseHandle(h);
  return rc == WAIT_TIMEOUT ? ProcessWait::TimedOut : ProcessWait::Exited;
}

}  // namespace tavrio::platform
