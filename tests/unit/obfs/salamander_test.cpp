#include "device/obfs/salamander.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "device/obfs/salamander_config.h"
#include "unit/obfs/test_random.h"

namespace tavrio::device::obfs {
namespace {

using Bytes = std::vector<uint8_t>;

SalamanderPSK seqKey(uint8_t first) {
  SalamanderPSK k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(first + i);
  return k;
}

std::string hex(std::span<const uint8_t> b) {
  std::string s;
  for (auto v : b) s += fmt::format("{:02x}", v);
  return s;
}

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

TEST(SalamanderTest, MaskIsBlake2sOfKeyAndSalt) {
  const uint8_t salt[8] = {100, 101, 102, 103, 104, 105, 106, 107};
  EXPECT_EQ(hex(SalamanderKey(std::span<const uint8_t, 8>(salt), seqKey(0))),
            "c49521ba3befe08f35eee6243581b0f3d3ae89e185301e242ee21cd01147cdde");
}

TEST(SalamanderTest, WrapLayoutWithKnownRandomBytes) {
  // Random bytes 00 01 .. : r = 0x0100 % 701 = 256, so the target is 1056
  // bytes and P = 1056 - 13 = 1043; the salt is 02..09.
  testing::SeqRandom r(0);
  const Bytes inner{0x11, 0x22, 0x33};
  auto w = SalamanderObfuscatePacket(inner, seqKey(0), r);
  ASSERT_TRUE(w.ok());
  ASSERT_EQ(w->size(), 1056u);
  EXPECT_EQ(hex(std::span(*w).first(24)), "02030405060708091a7f30f455d759bfbd309502dd33d791");
  EXPECT_EQ(hex(std::span(*w).last(8)), "bd4c6193deb2493e");
}

TEST(SalamanderTest, WrappedSizes) {
  struct Case {
    size_t inner, min, max;
  } cases[] = {
      {0, 800, 1500}, {32, 800, 1500}, {148, 800, 1500}, {789, 800, 1500},
      {1400, 1410, 1500}, {1490, 1500, 1550}, {1600, 1610, 1660}, {2016, 2026, 2076},
  };
  const auto key = seqKey(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inner);
    size_t lo = SIZE_MAX, hi = 0;
    for (int i = 0; i < 3000; ++i) {
      auto w = SalamanderObfuscatePacket(pattern(c.inner), key);
      ASSERT_TRUE(w.ok());
      lo = std::min(lo, w->size());
      hi = std::max(hi, w->size());
    }
    EXPECT_GE(lo, c.min);
    EXPECT_LE(hi, c.max);
    // The spread reaches (close to) both ends of the allowed range.
    EXPECT_LE(lo, c.min + (c.max - c.min) / 10);
    EXPECT_GE(hi, c.max - (c.max - c.min) / 10);
  }
}

TEST(SalamanderTest, RoundTripEveryLength) {
  const auto key = seqKey(7);
  for (size_t n = 0; n <= 1500; ++n) {
    const Bytes inner = pattern(n);
    auto w = SalamanderObfuscatePacket(inner, key);
    ASSERT_TRUE(w.ok());
    auto len = SalamanderDeobfuscatePacket(*w, key);
    ASSERT_TRUE(len.has_value()) << n;
    ASSERT_EQ(*len, n);
    ASSERT_TRUE(std::equal(inner.begin(), inner.end(), w->begin())) << n;
  }
}

TEST(SalamanderTest, TwoWrapsDiffer) {
  const auto key = seqKey(3);
  const Bytes inner = pattern(148);
  auto a = SalamanderObfuscatePacket(inner, key).value();
  auto b = SalamanderObfuscatePacket(inner, key).value();
  EXPECT_NE(Bytes(a.begin(), a.begin() + 8), Bytes(b.begin(), b.begin() + 8));  // salt
  EXPECT_NE(Bytes(a.begin() + 10, a.begin() + 10 + 148), Bytes(b.begin() + 10, b.begin() + 10 + 148));  // mask
}

TEST(SalamanderTest, DropsMalformedAndForeignDatagrams) {
  const auto key = seqKey(9);
  for (size_t n = 0; n <= 10; ++n) {
    Bytes d(n, 0x55);
    EXPECT_FALSE(SalamanderDeobfuscatePacket(d, key).has_value()) << n;
  }
  // Padding length larger than what follows: build a wrap by hand with P=1.
  testing::SeqRandom r(0x40);
  auto w = SalamanderObfuscatePacket(Bytes{}, key, r).value();  // 800..1500 bytes, all padding
  Bytes cut(w.begin(), w.begin() + 11);                            // claims P ~ 790 but has 1 byte
  EXPECT_FALSE(SalamanderDeobfuscatePacket(cut, key).has_value());
  // An 11-byte datagram with P = 1 unwraps to an empty inner datagram.
  Bytes eleven(11, 0);
  for (int i = 0; i < 8; ++i) eleven[i] = static_cast<uint8_t>(i);
  const auto k = SalamanderKey(std::span<const uint8_t, 8>(eleven.data(), 8), key);
  eleven[8] = 1 ^ k[0];
  eleven[9] = 0 ^ k[1];
  auto got = SalamanderDeobfuscatePacket(eleven, key);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 0u);

  // The wrong key never yields the original datagram, and almost always
  // drops it (the unmasked padding length is then random).
  const auto other = seqKey(10);
  int dropped = 0;
  for (int i = 0; i < 500; ++i) {
    const Bytes inner = pattern(148);
    auto wrapped = SalamanderObfuscatePacket(inner, key).value();
    auto len = SalamanderDeobfuscatePacket(wrapped, other);
    if (!len) {
      ++dropped;
      continue;
    }
    EXPECT_FALSE(*len == inner.size() && std::equal(inner.begin(), inner.end(), wrapped.begin()));
  }
  EXPECT_GT(dropped, 400);
}

TEST(SalamanderTest, RandomBelowAndFailures) {
  testing::ConstRandom ff(0xff);
  EXPECT_EQ(SalamanderRandomBelow(701, ff), 65535 % 701);
  EXPECT_EQ(SalamanderRandomBelow(51, ff), 65535 % 51);
  testing::FailingRandom bad;
  EXPECT_EQ(SalamanderRandomBelow(701, bad), 0);
  EXPECT_EQ(SalamanderRandomBelow(0, ff), 0);
  EXPECT_FALSE(SalamanderObfuscatePacket(pattern(10), seqKey(0), bad).ok());
}

TEST(SalamanderConfigTest, ZeroKeyDisablesAndPassesThrough) {
  SalamanderConfig cfg;
  EXPECT_FALSE(cfg.Get().enabled);
  const Bytes a = pattern(148), b = pattern(32);
  std::vector<std::span<const uint8_t>> batch{a, b};
  std::vector<uint8_t> arena;
  std::vector<std::span<const uint8_t>> out;

  ASSERT_TRUE(cfg.ObfuscateBuffers(batch, arena, out).ok());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(Bytes(out[0].begin(), out[0].end()), a);
  EXPECT_EQ(Bytes(out[1].begin(), out[1].end()), b);
  Bytes in = a;
  EXPECT_EQ(cfg.Get().Unwrap(in), a.size());

  cfg.SetKey(seqKey(5));
  EXPECT_TRUE(cfg.Get().enabled);
  ASSERT_TRUE(cfg.ObfuscateBuffers(batch, arena, out).ok());
  ASSERT_EQ(out.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_GE(out[i].size(), 800u);
    Bytes copy(out[i].begin(), out[i].end());
    auto len = cfg.Get().Unwrap(copy);
    ASSERT_TRUE(len.has_value());
    EXPECT_EQ(Bytes(copy.begin(), copy.begin() + static_cast<long>(*len)), i ? b : a);
  }
  testing::FailingRandom bad;
  EXPECT_FALSE(cfg.ObfuscateBuffers(batch, arena, out, bad).ok());
  EXPECT_TRUE(out.empty());

  cfg.SetKey(SalamanderPSK{});
  EXPECT_FALSE(cfg.Get().enabled);
}

// A bulk batch (equal-size data packets, a short one in between) must keep
// runs of equal wrapped sizes for segmented sends, while every datagram
// still unwraps to its own bytes, the runs stay bounded and the paddings
// still vary from run to run.
// A deterministic stand-in for the system generator. With true randomness
// two neighbouring runs now and then draw the same padding length and look
// like one run longer than the limit; a fixed seed keeps the sizes below
// from depending on chance.
class SeededRandom final : public Random {
 public:
  explicit SeededRandom(uint64_t seed) : g_(seed) {}
  Status Fill(std::span<uint8_t> out) override {
    for (auto& b : out) b = static_cast<uint8_t>(g_());
    return OK();
  }

 private:
  std::mt19937_64 g_;
};

TEST(SalamanderConfigTest, EqualSizeRunsShareAPaddingLength) {
  SalamanderConfig cfg;
  cfg.SetKey(seqKey(9));
  std::vector<Bytes> inners;
  for (size_t i = 0; i < 300; ++i) {
    Bytes d = pattern(i == 150 ? 92 : 1452);
    d[0] = static_cast<uint8_t>(i);
    d[1] = static_cast<uint8_t>(i >> 8);
    inners.push_back(std::move(d));
  }
  std::vector<std::span<const uint8_t>> batch(inners.begin(), inners.end());
  std::vector<uint8_t> arena;
  std::vector<std::span<const uint8_t>> out;
  SeededRandom rng(20261215);
  ASSERT_TRUE(cfg.ObfuscateBuffers(batch, arena, out, rng).ok());
  ASSERT_EQ(out.size(), inners.size());

  std::set<size_t> sizes;
  size_t runs = 1, run = 1, longest = 1;
  for (size_t i = 0; i < out.size(); ++i) {
    Bytes copy(out[i].begin(), out[i].end());
    auto len = cfg.Get().Unwrap(copy);
    ASSERT_TRUE(len.has_value()) << i;
    ASSERT_EQ(Bytes(copy.begin(), copy.begin() + static_cast<long>(*len)), inners[i]) << i;
    if (inners[i].size() == 1452) {
      EXPECT_LE(out[i].size(), 1452 + kSalamanderMaxOverhead) << i;
      sizes.insert(out[i].size());
    }
    if (i > 0) {
      if (out[i].size() == out[i - 1].size()) {
        longest = std::max(longest, ++run);
      } else {
        ++runs;
        run = 1;
      }
    }
  }
  EXPECT_LE(longest, kSalamanderMaxRun);
  EXPECT_LT(runs, 100u) << "runs of equal sizes, not one size per datagram";
  EXPECT_GT(sizes.size(), 1u) << "the padding length still changes between runs";
}

}  // namespace
}  // namespace tavrio::device::obfs
