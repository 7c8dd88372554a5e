/*
 * Stores prefixes in two binary tries, one for IPv4 and one for IPv6, and finds the longest one
 * that covers an address. A node's children extend its prefix by at least one bit, and the first
 * bit after the prefix picks the side. A node without a peer serves only as a fork, so removals
 * pass through Compact to drop forks that are no longer needed. The AllowedIPs methods take mu_
 * and choose the root; the TrieOps functions lock nothing themselves. Parsing and insertion share
 * Masked, so stored prefixes have no host bits.
 */
#include "device/allowedips.h"

#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "platform/os_net.h"

namespace tavrio::device {

// Only the first cidr bits of `bits` count and the rest are zero. child[b] holds longer prefixes
// whose bit at index cidr is b, so a full-length node has no children.
struct AllowedIPs::Node {
  std::array<uint8_t, 16> bits{};
  uint8_t cidr = 0;
  std::shared_ptr<Peer> peer;
  std::unique_ptr<Node> child[2];
};

namespace {

using Node = std::unique_ptr<AllowedIPs::Node>;

// Bit 0 is the most significant bit of the first byte: i = 10 reads byte 1 shifted right by 5.
inline int BitAt(const uint8_t* key, unsigned i) { return (key[i / 8] >> (7 - i % 8)) & 1; }

unsigned CommonBits(const uint8_t* a, const uint8_t* b, unsigned maxBits) {
  unsigned n = 0;
  for (unsigned byte = 0; byte < (maxBits + 7) / 8; ++byte) {
    const uint8_t x = a[byte] ^ b[byte];
    if (x == 0) {
      n += 8;
      continue;
    }
    // The builtin counts in 32 bits, so the 24 zero bits above the byte are taken off: x = 0x10
    // gives 27 - 24 = 3. It needs a nonzero argument, which the check above ensures.
    n += static_cast<unsigned>(__builtin_clz(x) - 24);
    break;
  }
  return n < maxBits ? n : maxBits;
}

std::array<uint8_t, 16> Masked(const uint8_t* key, unsigned cidr) {
  std::array<uint8_t, 16> out{};
  for (unsigned i = 0; i < 16; ++i) {
    if (cidr >= 8 * (i + 1)) {
      out[i] = key[i];
    } else if (cidr > 8 * i) {
      // The byte in which the prefix ends keeps its top bits: cidr 20 at i = 2 keeps 4 bits, mask
      // 0xf0.
      out[i] = key[i] & static_cast<uint8_t>(0xff << (8 - (cidr - 8 * i)));
    }
  }
  return out;
}

bool Matches(const AllowedIPs::Node& n, const uint8_t* key, unsigned maxBits) {
  return CommonBits(n.bits.data(), key, maxBits) >= n.cidr;
}

}  // namespace

// Kept in the class's scope so it can use the private Node type.
struct TrieOps {
  // slot is the owning link in the parent (or the root), so putting another node into it relinks
  // the trie without a parent pointer.
  static void Insert(Node& slot, const uint8_t* key, unsigned cidr, unsigned maxBits, const std::shared_ptr<Peer>& peer) {
    if (!slot) {
      slot = std::make_unique<AllowedIPs::Node>();
      slot->bits = Masked(key, cidr);
      slot->cidr = static_cast<uint8_t>(cidr);
      slot->peer = peer;
      return;
    }
    // Capping by both lengths keeps host bits out of the comparison. If common equals both
    // lengths, the prefix exists already; if only slot->cidr, the new one belongs below; if only
    // cidr, above; if it is less than both, a fork is needed.
    const unsigned common = std::min({CommonBits(slot->bits.data(), key, maxBits), unsigned{slot->cidr}, cidr});
    if (common == slot->cidr && cidr == slot->cidr) {
      slot->peer = peer;
      return;
    }
    if (common == slot->cidr) {
      Insert(slot->child[BitAt(key, slot->cidr)], key, cidr, maxBits, peer);
      return;
    }
    auto fresh = std::make_unique<AllowedIPs::Node>();
    fresh->bits = Masked(key, cidr);
    fresh->cidr = static_cast<uint8_t>(cidr);
    fresh->peer = peer;
    if (common == cidr) {
      // The new prefix contains the existing node.
      const int side = BitAt(slot->bits.data(), cidr);
      // The old node must move out of slot before slot is assigned, or the assignment would
      // destroy its whole subtree.
      fresh->child[side] = std::move(slot);
      slot = std::move(fresh);
      return;
    }
    auto branch = std::make_unique<AllowedIPs::Node>();
    branch->bits = Masked(key, common);
    branch->cidr = static_cast<uint8_t>(common);
    const int oldSide = BitAt(slot->bits.data(), common);
    branch->child[oldSide] = std::move(slot);
    branch->child[1 - oldSide] = std::move(fresh);
    slot = std::move(branch);
  }

  // Drops a node that owns nothing and has at most one child.
  static void Compact(Node& slot) {
    if (!slot || slot->peer) return;
    if (slot->child[0] && slot->child[1]) return;
    // With no children this picks a null pointer, and the slot simply becomes empty.
    Node child = std::move(slot->child[slot->child[0] ? 0 : 1]);
    slot = std::move(child);
  }

  static void Remove(Node& slot, const uint8_t* key, unsigned cidr, unsigned maxBits, const Peer* peer) {
    if (!slot || !Matches(*slot, key, maxBits) || slot->cidr > cidr) return;
    if (slot->cidr == cidr) {
      if (slot->peer.get() == peer) slot->peer.reset();
    } else {
      Remove(slot->child[BitAt(key, slot->cidr)], key, cidr, maxBits, peer);
    }
    // Runs at each level on the way back up, because removing a leaf can leave the fork above it
    // with a single child.
    Compact(slot);
  }

  static void RemoveByPeer(Node& slot, const Peer* peer) {
    if (!slot) return;
    // Children go first, so that this node is compacted against what is left of them.
    RemoveByPeer(slot->child[0], peer);
    RemoveByPeer(slot->child[1], peer);
    if (slot->peer.get() == peer) slot->peer.reset();
    Compact(slot);
  }

  static void Collect(const Node& slot, const Peer* peer, bool is6, std::vector<Prefix>& out) {
    if (!slot) return;
    if (slot->peer.get() == peer) {
      Prefix p;
      p.is6 = is6;
      p.addr = slot->bits;
      p.bits = slot->cidr;
      out.push_back(p);
    }
    Collect(slot->child[0], peer, is6, out);
    Collect(slot->child[1], peer, is6, out);
  }

  // The result points into a node, so it is valid only while the caller holds mu_.
  static const std::shared_ptr<Peer>* Lookup(const Node& root, const uint8_t* key, unsigned maxBits) {
    const std::shared_ptr<Peer>* best = nullptr;
    const AllowedIPs::Node* n = root.get();
    while (n && Matches(*n, key, maxBits)) {
      if (n->peer) best = &n->peer;
      // A full-length node has no next bit; index 32 would read past a 4-byte address.
      if (n->cidr == maxBits) break;
      n = n->child[BitAt(key, n->cidr)].get();
    }
    return best;
  }
};

AllowedIPs::AllowedIPs() = default;
AllowedIPs::~AllowedIPs() = default;

void AllowedIPs::Insert(const Prefix& p, const std::shared_ptr<Peer>& peer) {
  std::unique_lock l(mu_);
  TrieOps::Insert(p.is6 ? root6_ : root4_, p.addr.data(), p.bits, p.is6 ? 128 : 32, peer);
}

void AllowedIPs::Remove(const Prefix& p, const Peer* peer) {
  std::unique_lock l(mu_);
  TrieOps::Remove(p.is6 ? root6_ : root4_, p.addr.data(), p.bits, p.is6 ? 128 : 32, peer);
}

void AllowedIPs::RemoveByPeer(const Peer* peer) {
  std::unique_lock l(mu_);
  TrieOps::RemoveByPeer(root4_, peer);
  TrieOps::RemoveByPeer(root6_, peer);
}

std::vector<Prefix> AllowedIPs::EntriesForPeer(const Peer* peer) const {
  std::shared_lock l(mu_);
  std::vector<Prefix> out;
  TrieOps::Collect(root4_, peer, false, out);
  TrieOps::Collect(root6_, peer, true, out);
  return out;
}

std::shared_ptr<Peer> AllowedIPs::Lookup(std::span<const uint8_t> addr) const {
  std::shared_lock l(mu_);
  const bool is6 = addr.size() == 16;
  const auto* p = TrieOps::Lookup(is6 ? root6_ : root4_, addr.data(), is6 ? 128 : 32);
  // The shared_ptr is copied before the lock is released, so the peer outlives a concurrent
  // removal.
  return p ? *p : nullptr;
}

const Peer* AllowedIPs::LookupRaw(std::span<const uint8_t> addr) const {
  std::shared_lock l(mu_);
  const bool is6 = addr.size() == 16;
  const auto* p = TrieOps::Lookup(is6 ? root6_ : root4_, addr.data(), is6 ? 128 : 32);
  return p ? p->get() : nullptr;
}

Result<Prefix> Prefix::Parse(std::string_view text) {
  const std::string s(text);
  const auto slash = s.find('/');
  const std::string addr = s.substr(0, slash);
  Prefix p;
  uint8_t buf[16] = {};
  if (inet_pton(AF_INET, addr.c_str(), buf) == 1) {
    p.is6 = false;
  } else if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
    p.is6 = true;
  } else {
    return Error(fmt::format("netip.ParsePrefix(\"{}\"): ParseAddr(\"{}\"): unable to parse IP", s, addr));
  }
  const unsigned maxBits = p.is6 ? 128 : 32;
  unsigned bits = maxBits;
  if (slash != std::string::npos) {
    const std::string len = s.substr(slash + 1);
    // At most three digits also keeps stoi within range. "0" is accepted, "08" is not.
    if (len.empty() || len.size() > 3 || len.find_first_not_of("0123456789") != std::string::npos ||
        (len.size() > 1 && len[0] == '0')) {
      return Error(fmt::format("netip.ParsePrefix(\"{}\"): bad bits after slash: \"{}\"", s, len));
    }
    bits = static_cast<unsigned>(std::stoi(len));
    if (bits > maxBits) {
      return Error(fmt::format("netip.ParsePrefix(\"{}\"): prefix length out of range", s));
    }
  }
  p.addr = Masked(buf, bits);
  p.bits = static_cast<uint8_t>(bits);
  return p;
}

std::string Prefix::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(is6 ? AF_INET6 : AF_INET, addr.data(), buf, sizeof buf);
  return fmt::format("{}/{}", buf, bits);
}

}  // namespace tavrio::device
