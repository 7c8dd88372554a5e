/*
 * Keeps a set of addresses as sorted ranges and changes it in batches. Add and Remove only queue
 * ranges; a switch between the two, or a call of IPSet, makes flush apply the queue to the set.
 */
#include "routing/ipv4_set_builder.h"

#include <algorithm>

namespace tavrio::routing {
namespace {

using Range = IPv4Set::Range;

// Sorts and merges overlapping or adjacent ranges.
std::vector<Range> normalise(std::vector<Range> in) {
  std::sort(in.begin(), in.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
  std::vector<Range> out;
  out.reserve(in.size());
  for (const auto& r : in) {
    // Ranges 0-9 and 10-19 touch and become 0-19. The sum is done in 64 bits because last + 1
    // would wrap to 0 at 255.255.255.255.
    if (!out.empty() && uint64_t{r.first} <= uint64_t{out.back().last} + 1) {
      out.back().last = std::max(out.back().last, r.last);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

// Both inputs normalised; the result is `a` without the addresses of `b`.
std::vector<Range> subtract(const std::vector<Range>& a, const std::vector<Range>& b) {
  std::vector<Range> out;
  out.reserve(a.size() + b.size());
  // j only moves forward, as ranges of b that end before this r also end before later ones. k runs
  // ahead separately because one range of b can reach into several of a.
  size_t j = 0;
  for (Range r : a) {
    uint64_t first = r.first;
    const uint64_t last = r.last;
    while (j < b.size() && b[j].last < first) ++j;
    size_t k = j;
    while (first <= last && k < b.size() && b[k].first <= last) {
      if (b[k].first > first) out.push_back(Range{static_cast<uint32_t>(first), b[k].first - 1});
      first = uint64_t{b[k].last} + 1;
      ++k;
    }
    if (first <= last) out.push_back(Range{static_cast<uint32_t>(first), static_cast<uint32_t>(last)});
  }
  return out;
}

}  // namespace

void IPv4SetBuilder::Add(const Prefix& p) {
  if (pendingOp_ != Op::kAdd) flush();
  pendingOp_ = Op::kAdd;
  pending_.push_back(Range{p.First(), p.Last()});
}

void IPv4SetBuilder::Remove(const Prefix& p) {
  if (pendingOp_ != Op::kRemove) flush();
  pendingOp_ = Op::kRemove;
  pending_.push_back(Range{p.First(), p.Last()});
}

void IPv4SetBuilder::flush() {
  if (pendingOp_ == Op::kAdd) {
    // The current ranges join the queue, so one sort merges old and new.
    pending_.insert(pending_.end(), ranges_.begin(), ranges_.end());
    ranges_ = normalise(std::move(pending_));
  } else if (pendingOp_ == Op::kRemove) {
    ranges_ = subtract(ranges_, normalise(std::move(pending_)));
  }
  pending_.clear();
  pendingOp_ = Op::kNone;
}

IPv4Set IPv4SetBuilder::IPSet() {
  flush();
  return IPv4Set(ranges_);
}

}  // namespace tavrio::routing
