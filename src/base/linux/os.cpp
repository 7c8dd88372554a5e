#include "base/os.h"

#include <pthread.h>
#include <string.h>
#include <time.h>

#include <string>

#include "base/sys_error.h"

namespace tavrio {
namespace os {
namespace {

int64_t nanosOf(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

}  // namespace

int64_t MonotonicNanos() { return nanosOf(CLOCK_BOOTTIME); }
int64_t WallNanos() { return nanosOf(CLOCK_REALTIME); }

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

void NameThisThread(const char* name) {
  constexpr size_t kMaxName = 15;  // the kernel's limit, without the terminator
  const std::string shortName = std::string(name).substr(0, kMaxName);
  pthread_setname_np(pthread_self(), shortName.c_str());
}

}  // namespace os

namespace {

// strerror_r comes in two shapes: the GNU one returns the text (which may
// be a static string rather than the buffer), the XSI one fills the buffer
// and returns a status. Overloads take whichever the C library declares.
[[maybe_unused]] const char* textOf(const char* gnu, const char*) { return gnu; }
[[maybe_unused]] const char* textOf(int xsi, const char* buf) { return xsi == 0 ? buf : "Unknown error"; }

}  // namespace

std::string ErrnoText(int err) {
  char buf[256] = {};
  return textOf(::strerror_r(err, buf, sizeof buf), buf);
}

}  // namespace tavrio
