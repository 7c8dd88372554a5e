// TAI64N timestamps (12 bytes: big-endian TAI64 seconds label, then
// big-endian nanoseconds), as carried encrypted in handshake initiations to
// stop replays of old initiations.
#pragma once

#include <array>
#include <cstdint>

namespace tavrio::tai64n {

using Timestamp = std::array<uint8_t, 12>;

inline constexpr uint64_t kBase = 0x400000000000000aULL;  // 2^62 + 10 (TAI - UTC at the epoch)

// The timestamp of a Unix time in nanoseconds. The nanoseconds are rounded
// down to a multiple of 2^24 so that the timestamp does not reveal the
// sender's precise clock (initiations cannot be sent that often anyway).
Timestamp FromUnixNano(int64_t unixNano);

// True when a is strictly later than b (byte-wise comparison is the order).
bool After(const Timestamp& a, const Timestamp& b);

}  // namespace tavrio::tai64n
