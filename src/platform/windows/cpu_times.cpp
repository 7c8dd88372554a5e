#include <windows.h>

#include "platform/spare_processors.h"

namespace tavrio::platform {
namespace {
uint64_t ticks(const FILETIME& f) { return uint64_t{f.dwHighDateTime} << 32 | f.dwLowDateTime; }
}  // namespace

Result<CpuTimes> ReadCpuTimes() {
  // Kernel time includes the idle time; both are summed over all processors.
  FILETIME idle, kernel, user;
  if (!::GetSystemTimes(&idle, &kernel, &user)) return Error("GetSystemTimes failed");
  return CpuTimes{ticks(idle), ticks(kernel) + ticks(user)};
}

}  // namespace tavrio::platform
