// Builds an IPv4Set from prefixes added and removed in order.
//
// Operations apply in call order (a later Add restores what an earlier Remove
// took away). Runs of the same operation are batched, so adding or removing
// n prefixes costs O(n log n) rather than O(n^2).
#pragma once

#include <vector>

#include "routing/ipv4_set.h"
#include "routing/prefix.h"

namespace tavrio::routing {

class IPv4SetBuilder {
 public:
  void Add(const Prefix& p);
  void Remove(const Prefix& p);
  // The set as it stands; the builder stays usable.
  IPv4Set IPSet();

 private:
  enum class Op { kNone, kAdd, kRemove };
  void flush();

  std::vector<IPv4Set::Range> ranges_;   // sorted, disjoint, not adjacent
  std::vector<IPv4Set::Range> pending_;  // unsorted ranges of pendingOp_
  Op pendingOp_ = Op::kNone;
};

}  // namespace tavrio::routing
