// Junk datagrams and the batch that carries a handshake initiation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "device/obfs/obf_chain.h"
#include "device/obfs/random.h"

namespace tavrio::device::obfs {

// jc junk datagrams of jmin..jmax random bytes each precede every initiation.
// Defaults 0 (none). Configuration keeps jmin <= jmax (CheckJunk).
struct Junk {
  int64_t jmin = 0;
  int64_t jmax = 0;
  int64_t jc = 0;
};

// Fails with "jmin must not exceed jmax" when jmin > jmax (whatever jc is),
// with "junk sizes must not be negative" for negative sizes, and
// with "jmax too large" when a junk datagram could not be sent as one UDP
// datagram (see limits.h).
[[nodiscard]] Status CheckJunk(const Junk& j);

// I1..I5; unset entries are skipped.
using IPackets = std::array<std::optional<ObfChain>, 5>;

// Appends jc datagrams of uniformly drawn length in [jmin, jmax], filled
// with random bytes.
[[nodiscard]] Status AppendJunk(std::vector<std::vector<uint8_t>>& batch, const Junk& j,
                                Random& r = SystemRandom());

// The whole batch sent for one initiation, in order: one datagram per set
// template I1..I5, jc junk datagrams, then `initiation` (already stamped and
// MAC'ed) behind `s1` random bytes.
[[nodiscard]] Result<std::vector<std::vector<uint8_t>>> BuildInitiationBatch(
    std::span<const uint8_t> initiation, const IPackets& ipackets, const Junk& junk, int64_t s1,
    Random& r = SystemRandom());

}  // namespace tavrio::device::obfs
