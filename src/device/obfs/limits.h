// Size limits shared by the send and receive paths and by configuration
// checks.
//
// Datagrams are received into fixed buffers of kMessageBufferSize bytes, so
// anything a peer sends must fit one; the longest transport message for an
// MTU of m is 16 (header) + m (padded payload never exceeds the MTU) + 16
// (tag) bytes, behind S4 prefix bytes, plus Salamander's overhead.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "device/obfs/padding.h"

namespace tavrio::device::obfs {

inline constexpr size_t kMessageBufferSize = 2076;
inline constexpr int kMaxMTU = 1984;
// Largest UDP payload over IPv4 (65535 - 20 - 8).
inline constexpr size_t kMaxUDPPayload = 65507;

// Longest datagram (before Salamander) a data packet of an MTU-sized
// payload produces with prefix s4.
size_t MaxTransportDatagram(int mtu, int64_t s4);

// Fails with "s4 too large for mtu" when an MTU-sized packet behind S4 (and
// Salamander's padding when enabled) would not fit kMessageBufferSize.
[[nodiscard]] Status CheckTransportFits(int mtu, int64_t s4, bool salamander);

// Checks S1..S3 the same way against their fixed message sizes ("s1 too
// large", "s2 too large", "s3 too large") and S4 with CheckTransportFits.
[[nodiscard]] Status CheckPaddings(const Paddings& p, int mtu, bool salamander);

}  // namespace tavrio::device::obfs
