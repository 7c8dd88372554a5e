/*
 * Checks at configuration time that each message, with its prefix and optional Salamander
 * overhead, fits a receive buffer. CheckPaddings covers the three fixed-size messages and leaves
 * the fourth prefix to CheckTransportFits.
 */
#include "device/obfs/limits.h"

#include "device/obfs/salamander.h"

namespace tavrio::device::obfs {
namespace {

bool fits(uint64_t inner, bool salamander) {
  return inner + (salamander ? kSalamanderMaxOverhead : 0) <= kMessageBufferSize;
}

}  // namespace

// Negative arguments count as 0. For MTU 1984 and no prefix the result is 2016, so without
// Salamander s4 may be at most 60.
size_t MaxTransportDatagram(int mtu, int64_t s4) {
  const uint64_t m = mtu > 0 ? static_cast<uint64_t>(mtu) : 0;
  const uint64_t s = s4 > 0 ? static_cast<uint64_t>(s4) : 0;
  return static_cast<size_t>(s + kTransportHeaderSize + m + 16);
}

Status CheckTransportFits(int mtu, int64_t s4, bool salamander) {
  if (s4 < 0) return Error("s4 must be non-negative");
  // The bound on s4 comes first because the conversion to size_t could shorten a huge value where
  // size_t has 32 bits.
  if (s4 > static_cast<int64_t>(kMessageBufferSize) || !fits(MaxTransportDatagram(mtu, s4), salamander)) {
    return Error("s4 too large for mtu");
  }
  return OK();
}

Status CheckPaddings(const Paddings& p, int mtu, bool salamander) {
  static constexpr size_t kSizes[3] = {kInitiationSize, kResponseSize, kCookieReplySize};
  for (size_t i = 0; i < 3; ++i) {
    if (p[i] < 0) return Error(fmt::format("s{} must be non-negative", i + 1));
    if (p[i] > static_cast<int64_t>(kMessageBufferSize) || !fits(static_cast<uint64_t>(p[i]) + kSizes[i], salamander)) {
      return Error(fmt::format("s{} too large", i + 1));
    }
  }
  return CheckTransportFits(mtu, p[3], salamander);
}

}  // namespace tavrio::device::obfs
