// The few C-library facilities that each system spells its own way. One
// implementation per target (base/linux, base/windows), chosen by CMake.
#pragma once

#include <cstdint>
#include <ctime>

namespace tavrio::os {

// Nanoseconds of a clock that never jumps and keeps counting while the
// machine sleeps (key ages and handshake timers must see time asleep).
int64_t MonotonicNanos();
// Nanoseconds since the Unix epoch.
int64_t WallNanos();
// `t` in the local time zone; thread-safe.
std::tm LocalTime(std::time_t t);
// Names the calling thread for debuggers, profilers and `top -H`. Linux
// keeps the first 15 bytes. Best effort: a system without thread names
// leaves the thread unnamed.
void NameThisThread(const char* name);

}  // namespace tavrio::os
