#include "routing/ipv4_set.h"

#include <algorithm>
#include <bit>

namespace tavrio::routing {

namespace {

// Calls emit(first, hostBits) for the largest aligned blocks of [first, last],
// left to right: each block is limited by the trailing zero bits of its start
// and by the room left in the run.
template <typename Emit>
void splitRun(uint32_t first, uint32_t last, Emit&& emit) {
  uint64_t at = first;
  const uint64_t end = uint64_t{last} + 1;
  while (at < end) {
    int alignBits = at == 0 ? 32 : std::countr_zero(at);
    int roomBits = 63 - std::countl_zero(end - at);  // floor(log2(end - at))
    int hostBits = std::min(alignBits, roomBits);
    emit(static_cast<uint32_t>(at), hostBits);
    at += uint64_t{1} << hostBits;
  }
}

}  // namespace

std::vector<Prefix> IPv4Set::Prefixes() const {
  // Counted first so that long lists take one allocation of the exact size.
  size_t n = 0;
  for (const auto& r : ranges_) splitRun(r.first, r.last, [&n](uint32_t, int) { ++n; });
  std::vector<Prefix> out;
  out.reserve(n);
  for (const auto& r : ranges_) {
    splitRun(r.first, r.last, [&out](uint32_t at, int hostBits) {
      out.push_back(Prefix{at, static_cast<uint8_t>(32 - hostBits)});
    });
  }
  return out;
}

bool IPv4Set::Contains(uint32_t addr) const {
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), addr,
                             [](uint32_t a, const Range& r) { return a < r.first; });
  if (it == ranges_.begin()) return false;
  --it;
  return addr <= it->last;
}

}  // namespace tavrio::routing
