// The allowed-IPs trie against a brute-force longest-prefix match.
#include <gtest/gtest.h>

#include <random>

#include "device/allowedips.h"

namespace tavrio::device {
namespace {

// The trie stores shared_ptr<Peer> but never dereferences them, so tests use
// distinct dummy pointers that are never touched.
std::shared_ptr<Peer> Fake(int i) {
  // The no-op deleter keeps the shared_ptr from freeing an address that was never allocated.
  // Fake(2) is 0x2000, so equal numbers give equal pointers, and the randomised test divides by
  // 0x1000 to get the number back.
  return std::shared_ptr<Peer>(reinterpret_cast<Peer*>(static_cast<uintptr_t>(0x1000 * i)), [](Peer*) {});
}

// For valid text only; malformed prefixes are given to Prefix::Parse directly.
Prefix P(const std::string& s) {
  auto p = Prefix::Parse(s);
  EXPECT_TRUE(p.ok()) << s;
  return *p;
}

// A bare address parses as a /32 or /128, so no bits are masked off. The result is cut to 4 or 16
// bytes because the lookups tell the family by the length.
std::vector<uint8_t> Addr(const std::string& s) {
  const Prefix p = P(s);
  return std::vector<uint8_t>(p.addr.begin(), p.addr.begin() + (p.is6 ? 16 : 4));
}

TEST(Prefix, ParseAndPrint) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{{"10.1.2.3/8", "10.0.0.0/8"},
                                         {"192.0.2.1", "192.0.2.1/32"},
                                         {"0.0.0.0/0", "0.0.0.0/0"},
                                         {"2001:db8::1/32", "2001:db8::/32"},
                                         {"::/0", "::/0"},
                                         {"fd00::1", "fd00::1/128"}}) {
    EXPECT_EQ(P(c.in).String(), c.out) << c.in;
  }
  // 33 and 129 are one past the longest length of their family; "08" is refused for its leading
  // zero.
  for (const char* bad : {"", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/-1", "::/129", "nope/8", "10.0.0/8", "10.0.0.0/08"}) {
    EXPECT_FALSE(Prefix::Parse(bad).ok()) << bad;
  }
}

TEST(AllowedIPs, LongestPrefixMatchTable) {
  AllowedIPs t;
  auto a = Fake(1), b = Fake(2), c = Fake(3), d = Fake(4);
  t.Insert(P("10.0.0.0/8"), a);
  t.Insert(P("10.1.0.0/16"), b);
  t.Insert(P("10.1.1.0/24"), c);
  t.Insert(P("0.0.0.0/0"), d);
  t.Insert(P("10.1.1.128/32"), a);
  t.Insert(P("2001:db8::/32"), b);
  t.Insert(P("2001:db8:1::/48"), c);
  struct Case {
    std::string addr;
    Peer* want;
  };
  // The last address finds no peer: the default route is IPv4 only and does not cover IPv6.
  for (const Case& k : std::vector<Case>{{"10.2.3.4", a.get()},
                                         {"10.1.2.3", b.get()},
                                         {"10.1.1.1", c.get()},
                                         {"10.1.1.128", a.get()},
                                         {"10.1.1.129", c.get()},
                                         {"11.0.0.1", d.get()},
                                         {"2001:db8::5", b.get()},
                                         {"2001:db8:1::5", c.get()},
                                         {"2001:db9::1", nullptr}}) {
    EXPECT_EQ(t.Lookup(Addr(k.addr)).get(), k.want) << k.addr;
  }
  // Re-inserting a prefix moves it to the new peer.
  t.Insert(P("10.1.0.0/16"), c);
  EXPECT_EQ(t.Lookup(Addr("10.1.2.3")).get(), c.get());
  // Removing needs the owning peer.
  t.Remove(P("10.1.1.0/24"), a.get());
  EXPECT_EQ(t.Lookup(Addr("10.1.1.1")).get(), c.get());
  t.Remove(P("10.1.1.0/24"), c.get());
  EXPECT_EQ(t.Lookup(Addr("10.1.1.1")).get(), c.get());  // falls back to 10.1/16, also c
  t.RemoveByPeer(c.get());
  EXPECT_EQ(t.Lookup(Addr("10.1.1.1")).get(), a.get());
  EXPECT_EQ(t.Lookup(Addr("2001:db8:1::5")).get(), b.get());
  auto entries = t.EntriesForPeer(a.get());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].String(), "10.0.0.0/8");
  EXPECT_EQ(entries[1].String(), "10.1.1.128/32");
  t.RemoveByPeer(a.get());
  t.RemoveByPeer(b.get());
  t.RemoveByPeer(d.get());
  EXPECT_EQ(t.Lookup(Addr("10.1.1.1")), nullptr);
}

TEST(AllowedIPs, RandomisedAgainstBruteForce) {
  // The fixed seed gives the same sequence on each run, so a failing round can be repeated.
  std::mt19937 rng(7);
  AllowedIPs t;
  std::vector<std::shared_ptr<Peer>> peers;
  for (int i = 1; i <= 8; ++i) peers.push_back(Fake(i));
  struct Entry {
    Prefix p;
    Peer* peer;
  };
  // Holds at most one entry per prefix, as the trie does, so the longest match is never a tie.
  std::vector<Entry> model;
  auto bruteForce = [&](const std::vector<uint8_t>& a) -> Peer* {
    Peer* best = nullptr;
    // Below zero so that a /0 entry, with length 0, can still win.
    int bestLen = -1;
    for (const auto& e : model) {
      if (e.p.is6 != (a.size() == 16)) continue;
      bool match = true;
      for (unsigned bit = 0; bit < e.p.bits && match; ++bit) {
        // Bits count from the top of each byte: bit 10 is in byte 1, shifted down by 5.
        match = ((a[bit / 8] ^ e.p.addr[bit / 8]) >> (7 - bit % 8) & 1) == 0;
      }
      if (match && static_cast<int>(e.p.bits) > bestLen) {
        best = e.peer;
        bestLen = e.p.bits;
      }
    }
    return best;
  };
  for (int round = 0; round < 3000; ++round) {
    Prefix p;
    p.is6 = rng() % 2;
    const unsigned maxBits = p.is6 ? 128 : 32;
    // Few distinct leading bytes so prefixes nest and collide often.
    for (unsigned i = 0; i < (p.is6 ? 16u : 4u); ++i) p.addr[i] = static_cast<uint8_t>(rng() % 4);
    // The +1 lets both /0 and the full length come up.
    p.bits = static_cast<uint8_t>(rng() % (maxBits + 1));
    // Clears the host bits so that one network has one spelling; otherwise the == searches in the
    // model could miss a duplicate. For a /10 the first bit cleared is 0x20 of byte 1.
    for (unsigned bit = p.bits; bit < maxBits; ++bit) p.addr[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
    Peer* peer = peers[rng() % peers.size()].get();
    if (rng() % 4 == 0 && !model.empty()) {
      // A copy, because erase_if moves the model's elements while the predicate still compares
      // with e.
      const Entry e = model[rng() % model.size()];
      t.Remove(e.p, e.peer);
      std::erase_if(model, [&](const Entry& m) { return m.p == e.p; });
    } else {
      // Mirrors Insert, which moves an existing prefix to the new peer.
      std::erase_if(model, [&](const Entry& m) { return m.p == p; });
      // Finds the owning shared_ptr from the raw pointer: 0x3000 / 0x1000 - 1 is index 2, where
      // Fake(3) is stored.
      t.Insert(p, peers[(reinterpret_cast<uintptr_t>(peer) / 0x1000) - 1]);
      model.push_back({p, peer});
    }
    std::vector<uint8_t> probe(p.is6 ? 16 : 4);
    for (auto& b : probe) b = static_cast<uint8_t>(rng() % 4);
    ASSERT_EQ(t.LookupRaw(probe), bruteForce(probe)) << "round " << round;
  }
}

// A batch's lookups: a repeated address is answered from memory, another
// address (also one of the other family with the same leading bytes) is
// looked up, and after Clear a change of the table shows.
TEST(AllowedIPs, LookupCacheRemembersOneAddressPerBatch) {
  AllowedIPs t;
  auto a = Fake(1), b = Fake(2);
  t.Insert(Prefix::Parse("10.0.0.0/8").value(), a);
  LookupCache<const Peer*> cache;
  int lookups = 0;
  auto get = [&](std::vector<uint8_t> addr) {
    // The callback runs only when the cache has no answer, so the counter shows how often the trie
    // was asked.
    return cache.Get(addr, [&](std::span<const uint8_t> x) {
      ++lookups;
      return t.LookupRaw(x);
    });
  };
  EXPECT_EQ(get({10, 1, 2, 3}), a.get());
  EXPECT_EQ(get({10, 1, 2, 3}), a.get());
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(get({11, 1, 2, 3}), nullptr);
  std::vector<uint8_t> v6(16, 0);
  v6[0] = 10, v6[1] = 1, v6[2] = 2, v6[3] = 3;
  EXPECT_EQ(get(v6), nullptr);
  EXPECT_EQ(lookups, 3);
  // The IPv6 address was remembered last. Its leading bytes are the same, so matching on them
  // alone would return its null here. This lookup also puts the IPv4 address back in the cache for
  // the next check.
  EXPECT_EQ(get({10, 1, 2, 3}), a.get());
  t.Insert(Prefix::Parse("10.1.0.0/16").value(), b);
  EXPECT_EQ(get({10, 1, 2, 3}), a.get()) << "within the batch";
  cache.Clear();
  EXPECT_EQ(get({10, 1, 2, 3}), b.get()) << "the next batch sees the change";
}

}  // namespace
}  // namespace tavrio::device
