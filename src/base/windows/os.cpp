#include "base/os.h"

#include <windows.h>
#include <realtimeapiset.h>
#include <string.h>

#include "base/sys_error.h"

namespace tavrio {
namespace os {

int64_t MonotonicNanos() {
  // The interrupt time counts in 100 ns units from boot, sleep included.
  ULONGLONG t = 0;
  QueryInterruptTimePrecise(&t);
  return static_cast<int64_t>(t) * 100;
}

int64_t WallNanos() {
  FILETIME ft{};
  GetSystemTimePreciseAsFileTime(&ft);
  const int64_t since1601 = (int64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
  constexpr int64_t k1601To1970 = 116444736000000000;  // in 100 ns units
  return (since1601 - k1601To1970) * 100;
}

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

}  // namespace os

std::string ErrnoText(int err) {
  char buf[256] = {};
  if (strerror_s(buf, sizeof buf, err) != 0) return "Unknown error";
  return buf;
}

}  // namespace tavrio
