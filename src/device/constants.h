// Protocol timing and limit constants (the WireGuard values).
#pragma once

#include <cstdint>

namespace tavrio::device {

// Durations built from these two are in nanoseconds; a constant whose name ends in Ms counts
// milliseconds.
inline constexpr int64_t kSecond = 1000000000;
inline constexpr int64_t kMillisecond = 1000000;

inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
// 2^64 - 1 - 2^13, a margin of 8192 below the largest 64-bit counter value.
inline constexpr uint64_t kRejectAfterMessages = ~uint64_t{0} - (uint64_t{1} << 13);
inline constexpr int64_t kRekeyAfterTime = 120 * kSecond;
inline constexpr int64_t kRekeyAttemptTime = 90 * kSecond;
inline constexpr int64_t kRekeyTimeout = 5 * kSecond;
inline constexpr int kMaxTimerHandshakes = 90 / 5;  // 18 retries
inline constexpr int64_t kRekeyTimeoutJitterMaxMs = 334;
inline constexpr int64_t kRejectAfterTime = 180 * kSecond;
inline constexpr int64_t kKeepaliveTimeout = 10 * kSecond;
inline constexpr int64_t kCookieRefreshTimeNs = 120 * kSecond;
// An interval of 20 ms, not a count per second.
inline constexpr int64_t kHandshakeInitationRate = kSecond / 50;
inline constexpr int64_t kUnderLoadAfterTime = kSecond;
// 65536; NewPeer refuses to add a peer beyond it.
inline constexpr int kMaxPeers = 1 << 16;

inline constexpr int kQueueStagedSize = 128;
inline constexpr int kQueueHandshakeSize = 1024;
// 1024 / 8 = 128 entries.
inline constexpr int kUnderLoadQueueSize = kQueueHandshakeSize / 8;
// Used by NewDevice when the TUN device cannot report its MTU.
inline constexpr int kDefaultMTU = 1420;

}  // namespace tavrio::device
