// The allowed-IPs table: a path-compressed binary trie per address family
// mapping prefixes to peers, answering longest-prefix-match lookups for the
// send path (destination -> peer) and the receive path (is this source
// allowed for the peer it came from?).
//
// Thread-safe: lookups share a read lock, changes take it exclusively.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavrio::device {

class Peer;

// An address prefix ("10.0.0.0/8", "fd00::/64"); bits beyond the length are
// zero after parsing.
struct Prefix {
  bool is6 = false;
  std::array<uint8_t, 16> addr{};
  uint8_t bits = 0;

  // Parses "ADDR/LEN" or a bare address (full length). Host bits are
  // cleared. Errors read "invalid prefix %q" style texts.
  [[nodiscard]] static Result<Prefix> Parse(std::string_view text);
  std::string String() const;
  bool operator==(const Prefix&) const = default;
};

class AllowedIPs {
 public:
  AllowedIPs();
  ~AllowedIPs();

  // Maps the prefix to `peer`, replacing any earlier owner of that prefix.
  void Insert(const Prefix& p, const std::shared_ptr<Peer>& peer);
  // Removes the prefix if `peer` owns it.
  void Remove(const Prefix& p, const Peer* peer);
  void RemoveByPeer(const Peer* peer);
  // The prefixes owned by `peer`, in trie order.
  std::vector<Prefix> EntriesForPeer(const Peer* peer) const;
  // Longest-prefix match of an address of 4 or 16 bytes; null when none.
  std::shared_ptr<Peer> Lookup(std::span<const uint8_t> addr) const;
  // Lookup without taking a reference (valid while the caller keeps the
  // peer alive by other means, e.g. for an identity comparison).
  const Peer* LookupRaw(std::span<const uint8_t> addr) const;

  struct Node;  // opaque; defined with the trie operations

 private:
  mutable std::shared_mutex mu_;
  std::unique_ptr<Node> root4_, root6_;
};

// The last address a batch of packets looked up and its answer: a batch's
// packets mostly share their address, and a repeat then costs a comparison
// instead of the table's lock and walk. Kept for one batch only (Clear), so
// a change of the table applies from the next.
template <class Answer>
class LookupCache {
 public:
  template <class Lookup>
  const Answer& Get(std::span<const uint8_t> addr, Lookup&& lookup) {
    if (addr.size() != len_ || std::memcmp(addr.data(), addr_.data(), len_) != 0) {
      answer_ = lookup(addr);
      len_ = addr.size();
      std::memcpy(addr_.data(), addr.data(), len_);
    }
    return answer_;
  }
  void Clear() {
    len_ = 0;
    answer_ = Answer{};
  }

 private:
  std::array<uint8_t, 16> addr_{};
  size_t len_ = 0;  // 0: nothing remembered
  Answer answer_{};
};

}  // namespace tavrio::device
