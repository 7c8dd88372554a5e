// The AmneziaWG obfuscation between two devices: ends configured alike carry
// traffic and put the configured shapes on the wire; mismatched ends do not.
#include <gtest/gtest.h>

#include "harness.h"

namespace tavrio::enginetest {
namespace {

// `std::string(64, 'a')` repeats one letter 64 times. A case that gives both ends this value has
// them agree on the key.
const std::string kPsk(64, 'a');
// Differs from kPsk in every character, for the mismatch case where both ends have a key but not
// the same one.
const std::string kPsk2(64, 'b');

// A -> B datagrams up to and including the first initiation-sized one.
std::vector<std::vector<uint8_t>> FirstFlight(const std::vector<Datagram>& log, size_t initSize) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& d : log) {
    if (!d.toB) continue;
    out.push_back(d.bytes);
    // The size is tested after the push, so the initiation is the last element. If no datagram has
    // that size, the whole A -> B log comes back, and the callers' exact counts are what notice
    // it.
    if (d.bytes.size() == initSize) break;
  }
  return out;
}

// `config` goes to both ends unchanged; `check` gets the relay's log of both directions once the
// traffic is through. `name` becomes part of the test's name, so it must be unique and free of
// spaces and punctuation.
struct AlikeCase {
  std::string name;
  std::string config;
  std::function<void(const std::vector<Datagram>&)> check;
};

class AwgAlike : public ::testing::TestWithParam<AlikeCase> {};

TEST_P(AwgAlike, CarriesTrafficWithTheConfiguredShapes) {
  const AlikeCase& c = GetParam();
  Pair p;
  ASSERT_TRUE(p.Start(c.config, c.config));
  // The first packet sets off the handshake, so the log opens with A's junk, special packets and
  // initiation.
  ASSERT_TRUE(p.AtoB(100));
  ASSERT_TRUE(p.BtoA(700));
  // 28 header bytes + 1392 = 1420, the MTU of the in-memory TUN device: the longest packet that
  // fits.
  ASSERT_TRUE(p.AtoB(1392));
  // An empty payload is still a 28-byte IP packet, so it travels as data and not as a keepalive.
  ASSERT_TRUE(p.AtoB(0));
  // The relay logs a datagram before it forwards it, so all four delivered packets are in the log
  // by now.
  c.check(p.relay.Log());
}

bool IsLetter(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

INSTANTIATE_TEST_SUITE_P(
    Matrix, AwgAlike,
    ::testing::Values(
        AlikeCase{"MagicHeaderRanges", "h1=100-200\nh2=300-400\nh3=500-600\nh4=700-800\n",
                  [](const std::vector<Datagram>& log) {
                    for (const auto& d : log) {
                      const uint32_t t = TypeAt(d.bytes, 0);
                      // Without padding the size tells the kind: 148 is an initiation, 92 a
                      // response. The data messages cannot be mistaken for them: packets of 128,
                      // 728, 1420 and 28 bytes become 160, 768, 1452 and 64.
                      if (d.bytes.size() == 148) EXPECT_TRUE(t >= 100 && t <= 200) << t;
                      else if (d.bytes.size() == 92) EXPECT_TRUE(t >= 300 && t <= 400) << t;
                      else EXPECT_TRUE(t >= 700 && t <= 800) << t << " size " << d.bytes.size();
                    }
                  }},
        AlikeCase{"SingleValueHeaders", "h1=5\nh2=6\nh3=7\nh4=8\n",
                  [](const std::vector<Datagram>& log) {
                    for (const auto& d : log) {
                      const uint32_t t = TypeAt(d.bytes, 0);
                      EXPECT_EQ(t, d.bytes.size() == 148 ? 5u : d.bytes.size() == 92 ? 6u : 8u);
                    }
                  }},
        AlikeCase{"Paddings", "s1=10\ns2=20\ns3=30\ns4=40\n",
                  [](const std::vector<Datagram>& log) {
                    ASSERT_GE(log.size(), 2u);
                    // 148 + s1 = 158, and for the response below 92 + s2 = 112. The type field
                    // moves behind the prefix, hence the offsets 10 and 20.
                    EXPECT_EQ(log[0].bytes.size(), 158u);
                    EXPECT_EQ(TypeAt(log[0].bytes, 10), 1u);
                    EXPECT_EQ(log[1].bytes.size(), 112u);
                    EXPECT_EQ(TypeAt(log[1].bytes, 20), 2u);
                    size_t keepalives = 0, data = 0;
                    for (size_t i = 2; i < log.size(); ++i) {
                      const auto& d = log[i].bytes;
                      // A keepalive is a 16-byte header and a 16-byte tag with nothing between.
                      if (d.size() == 32) {
                        ++keepalives;  // keepalives carry no prefix
                        EXPECT_EQ(TypeAt(d, 0), 4u);
                      } else {
                        ++data;
                        EXPECT_EQ(TypeAt(d, 40), 4u);
                        EXPECT_GE(d.size(), 40u + 32u);
                      }
                    }
                    (void)keepalives;  // keepalive sizes are checked by the timer tests
                    EXPECT_GE(data, 3u);
                  }},
        AlikeCase{"Junk", "jc=3\njmin=40\njmax=40\n",
                  [](const std::vector<Datagram>& log) {
                    auto flight = FirstFlight(log, 148);
                    // Three junk datagrams, then the initiation. Junk has to stay off 148 bytes,
                    // or FirstFlight would stop at it.
                    ASSERT_EQ(flight.size(), 4u);
                    for (int i = 0; i < 3; ++i) EXPECT_EQ(flight[i].size(), 40u);
                  }},
        AlikeCase{"JunkRange", "jc=5\njmin=10\njmax=90\n",
                  [](const std::vector<Datagram>& log) {
                    auto flight = FirstFlight(log, 148);
                    ASSERT_EQ(flight.size(), 6u);
                    for (int i = 0; i < 5; ++i) EXPECT_TRUE(flight[i].size() >= 10 && flight[i].size() <= 90);
                  }},
        AlikeCase{"EmptyJunkWithDefaultSizes", "jc=2\n",
                  [](const std::vector<Datagram>& log) {
                    auto flight = FirstFlight(log, 148);
                    ASSERT_EQ(flight.size(), 3u);
                    // Zero-length datagrams are still sent and counted; the relay skips only
                    // failed reads.
                    EXPECT_TRUE(flight[0].empty());
                    EXPECT_TRUE(flight[1].empty());
                  }},
        AlikeCase{"SpecialPackets", "i1=<b 0xc0ffee><r 4>\ni2=<t>\ni3=<rc 8>\ni4=<rd 3><dz 2>\ni5=<d><ds>\njc=1\njmin=20\njmax=20\n",
                  [](const std::vector<Datagram>& log) {
                    auto f = FirstFlight(log, 148);
                    // i1 to i5 in order, one junk datagram, then the initiation: 5 + 1 + 1.
                    ASSERT_EQ(f.size(), 7u);
                    // Three fixed bytes and four random ones; only the fixed ones can be compared.
                    ASSERT_EQ(f[0].size(), 7u);
                    EXPECT_EQ(f[0][0], 0xc0);
                    EXPECT_EQ(f[0][1], 0xff);
                    EXPECT_EQ(f[0][2], 0xee);
                    EXPECT_EQ(f[1].size(), 4u);
                    ASSERT_EQ(f[2].size(), 8u);
                    for (uint8_t ch : f[2]) EXPECT_TRUE(IsLetter(ch));
                    ASSERT_EQ(f[3].size(), 5u);
                    for (int i = 0; i < 3; ++i) EXPECT_TRUE(f[3][i] >= '0' && f[3][i] <= '9');
                    EXPECT_EQ(f[3][3], 0);
                    EXPECT_EQ(f[3][4], 0);
                    // These tags add no bytes here, yet the packet keeps its place in the
                    // sequence.
                    EXPECT_TRUE(f[4].empty());
                    EXPECT_EQ(f[5].size(), 20u);
                  }},
        AlikeCase{"Salamander", "obfs_psk=" + kPsk + "\n",
                  [](const std::vector<Datagram>& log) {
                    for (const auto& d : log) {
                      const size_t n = d.bytes.size();
                      // Short datagrams are padded to 800..1500; longer ones grow by 10..60.
                      EXPECT_TRUE((n >= 800 && n <= 1500) || n >= 1452 + 10) << n;
                      // 1452 is the 1420-byte packet plus 32 bytes of header and tag. Together the
                      // two checks accept 800 to 1512.
                      EXPECT_LE(n, 1452u + 60u);
                    }
                  }},
        AlikeCase{"Everything", "obfs_psk=" + kPsk + "\njc=2\njmin=30\njmax=60\ns1=7\ns2=9\ns3=11\ns4=13\n"
                                "h1=1000-1999\nh2=2000-2999\nh3=3000-3999\nh4=4000-4999\ni1=<b 0x01><r 4>\ni2=<rd 6>\n",
                  [](const std::vector<Datagram>& log) {
                    // Junk of 30 to 60 bytes and the short special packets are in this log too, so
                    // the padding must cover them as well as the handshake.
                    for (const auto& d : log) EXPECT_GE(d.bytes.size(), 800u);
                  }}),
    [](const auto& info) { return info.param.name; });

struct MismatchCase {
  std::string name, a, b;
};

class AwgMismatch : public ::testing::TestWithParam<MismatchCase> {};

TEST_P(AwgMismatch, CarriesNoTraffic) {
  const MismatchCase& c = GetParam();
  Pair p;
  // Start only configures the ends and brings them up, so it succeeds even when they cannot talk
  // to each other.
  ASSERT_TRUE(p.Start(c.a, c.b));
  // A passing case waits out the timeout, which is why it is shorter than the default 3s.
  EXPECT_FALSE(p.AtoB(100, 1500ms));
}

// An empty string leaves that end at its defaults. The h4 ranges touch but share no value, and the
// h4 and s4 cases differ only in transport settings, not in those of the handshake.
INSTANTIATE_TEST_SUITE_P(
    Matrix, AwgMismatch,
    ::testing::Values(MismatchCase{"InitiationHeader", "h1=100\n", ""},
                      MismatchCase{"TransportHeaderRange", "h4=50-60\n", "h4=61-70\n"},
                      MismatchCase{"InitiationPadding", "s1=10\n", ""},
                      MismatchCase{"TransportPadding", "s4=20\n", "s4=24\n"},
                      MismatchCase{"SalamanderOneSide", "obfs_psk=" + kPsk + "\n", ""},
                      MismatchCase{"SalamanderKeys", "obfs_psk=" + kPsk + "\n", "obfs_psk=" + kPsk2 + "\n"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tavrio::enginetest
