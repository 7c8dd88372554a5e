// An immutable set of IPv4 addresses, listed as minimal prefixes.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "routing/prefix.h"

namespace tavrio::routing {

class IPv4Set {
 public:
  // One closed address range [first, last].
  struct Range {
    uint32_t first;
    uint32_t last;
  };

  IPv4Set() = default;
  // `ranges` must be sorted, disjoint and not adjacent (IPv4SetBuilder makes
  // them so).
  explicit IPv4Set(std::vector<Range> ranges) : ranges_(std::move(ranges)) {}

  // The smallest list of prefixes that covers the set exactly, ordered by
  // address: each maximal run split into the largest aligned blocks, left to
  // right.
  std::vector<Prefix> Prefixes() const;
  bool Contains(uint32_t addr) const;
  const std::vector<Range>& Ranges() const { return ranges_; }

 private:
  std::vector<Range> ranges_;
};

}  // namespace tavrio::routing
