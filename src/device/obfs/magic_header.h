// Magic headers: the range of values the 4-byte message-type field carries
// for one message kind (initiation, response, cookie reply, transport).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "device/obfs/random.h"

namespace tavrio::device::obfs {

struct MagicHeader {
  uint32_t start = 0;
  uint32_t end = 0;  // start <= end; one value when start == end

  bool Contains(uint32_t v) const { return v >= start && v <= end; }
  // "5" for one value, "100-200" otherwise.
  std::string GenSpec() const;
  // A value drawn uniformly from [start, end] (the whole 32-bit range too).
  [[nodiscard]] Result<uint32_t> Generate(Random& r = SystemRandom()) const;

  bool operator==(const MagicHeader&) const = default;
};

// Parses "N" or "N-M" (decimal, 32-bit unsigned, no sign or spaces).
// Errors: "bad format" (more than one "-"), "failed to parse <part>: <cause>",
// "wrong range specified" (M < N).
[[nodiscard]] Result<MagicHeader> NewMagicHeader(std::string_view text);

// [a1, b1] and [a2, b2] overlap when b2 >= a1 and b1 >= a2.
bool Overlaps(const MagicHeader& a, const MagicHeader& b);

// H1..H4 in the order initiation, response, cookie reply, transport.
using Headers = std::array<MagicHeader, 4>;

// The defaults 1, 2, 3, 4 (plain WireGuard type values).
Headers DefaultHeaders();

// Fails with "headers must not overlap" when any two ranges overlap.
[[nodiscard]] Status CheckHeadersDisjoint(const Headers& h);

}  // namespace tavrio::device::obfs
