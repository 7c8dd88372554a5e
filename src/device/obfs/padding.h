// Message kinds, padding prefixes (S1..S4) and classification of received
// datagrams by length and type-field range.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "device/obfs/magic_header.h"
#include "device/obfs/random.h"

namespace tavrio::device::obfs {

// Kinds, numbered as the plain protocol's message types.
enum class MessageKind : uint32_t {
  None = 0,  // as an expected kind: "any"
  Initiation = 1,
  Response = 2,
  CookieReply = 3,
  Transport = 4,
};

inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kKeepaliveSize = 32;  // header + tag, no payload

// S1..S4: prefix lengths for initiation, response, cookie reply, transport.
// Configuration keeps them non-negative.
using Paddings = std::array<int64_t, 4>;

struct Classification {
  MessageKind kind = MessageKind::None;
  size_t prefix = 0;  // bytes before the type field
};

// Classifies a received datagram (after Salamander was removed), first
// match wins: initiation (len == S1+148, LE32 at S1 in H1), response
// (len == S2+92, at S2 in H2), cookie reply (len == S3+64, at S3 in H3),
// transport (len >= S4+16, at S4 in H4); otherwise {None, 0}. `expected`
// None tests every kind; another value tests only that kind.
Classification DeterminePacketTypeAndPadding(std::span<const uint8_t> datagram,
                                             MessageKind expected, const Headers& headers,
                                             const Paddings& paddings);

// A new buffer: `prefix` random bytes followed by `message`.
[[nodiscard]] Result<std::vector<uint8_t>> WithRandomPrefix(std::span<const uint8_t> message,
                                                            size_t prefix,
                                                            Random& r = SystemRandom());

// In place: moves the first `length` bytes of `buf` `prefix` bytes towards
// the end and fills the freed front with random bytes. Requires
// prefix + length <= buf.size() (fails with "message does not fit buffer").
[[nodiscard]] Status ShiftWithRandomPrefix(std::span<uint8_t> buf, size_t length, size_t prefix,
                                           Random& r = SystemRandom());

// Writes a type value drawn from `h` into the first 4 bytes (little-endian).
[[nodiscard]] Status StampType(std::span<uint8_t> message, const MagicHeader& h,
                               Random& r = SystemRandom());

}  // namespace tavrio::device::obfs
