#include "routing/ipv4_set.h"

#include <algorithm>

namespace tavrio::routing {

std::vector<Prefix> IPv4Set::Prefixes() const {
  std::vector<Prefix> out;
  for (const auto& r : ranges_) {
    uint64_t at = r.first;
    const uint64_t end = uint64_t{r.last} + 1;
    while (at < end) {
      // The largest block aligned at `at` that still fits before `end`.
      int bits = 32;
      while (bits > 0) {
        uint64_t size = uint64_t{1} << (33 - bits);
        if (at % size != 0 || at + size > end) break;
        --bits;
      }
      out.push_back(Prefix{static_cast<uint32_t>(at), static_cast<uint8_t>(bits)});
      at += uint64_t{1} << (32 - bits);
    }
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
