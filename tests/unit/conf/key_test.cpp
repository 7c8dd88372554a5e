/*
 * Checks the small value types of a tunnel configuration: 32-byte keys, IP prefixes and peer
 * endpoints. Keys are read from hex or base64 and compared in both written forms, and refused
 * base64 is compared by its error text. Prefixes and endpoints are built directly and compared as
 * printed. The tests share nothing but the two key constants.
 */
#include "conf/key.h"

#include <gtest/gtest.h>

#include "conf/endpoint.h"
#include "conf/ipcidr.h"

namespace tavrio::conf {
namespace {

// RFC 7748 section 6.1: Alice's private and public key.
constexpr const char* kAlicePrivate = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr const char* kAlicePublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";

TEST(Key, PublicKeyIsCurve25519OfTheBasePoint) {
  auto priv = Key::FromHex(kAlicePrivate);
  ASSERT_TRUE(priv.ok());
  EXPECT_EQ(priv->Public().HexString(), kAlicePublic);
}

TEST(Key, Base64RoundTripAndZero) {
  auto priv = Key::FromHex(kAlicePrivate);
  ASSERT_TRUE(priv.ok());
  auto back = Key::FromBase64(priv->Base64());
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, *priv);
  // 32 bytes fill ten groups of three and leave two over, so base64 needs 11 groups of 4
  // characters, padding included.
  EXPECT_EQ(priv->Base64().size(), 44u);
  EXPECT_FALSE(priv->IsZero());
  EXPECT_TRUE(Key().IsZero());
  EXPECT_EQ(Key().HexString(), std::string(64, '0'));
}

TEST(Key, Base64Errors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // "AAAA" decodes to 3 bytes and fails on length, while the space at index 3 of the second text
  // stops the decoding itself.
  const Case cases[] = {
      {"AAAA", "key must be 32 bytes"},
      {"not base64!", "illegal base64 data at input byte 3"},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", nullptr},  // 43 characters: padding missing
  };
  for (const auto& c : cases) {
    auto k = Key::FromBase64(c.text);
    ASSERT_FALSE(k.ok()) << c.text;
    if (c.error) {
      EXPECT_EQ(k.error().Text(), c.error) << c.text;
    }
  }
}

TEST(IPCidr, TextNetworkAndMask) {
  IPCidr v4{{10, 1, 2, 3}, 8};
  EXPECT_EQ(v4.String(), "10.1.2.3/8");
  EXPECT_EQ(v4.Bits(), 32);
  auto net = v4.Network();
  EXPECT_EQ(net.IP, (std::vector<uint8_t>{10, 0, 0, 0}));
  EXPECT_EQ(net.Mask, (std::vector<uint8_t>{255, 0, 0, 0}));
  v4.MaskSelf();
  EXPECT_EQ(v4.String(), "10.0.0.0/8");

  auto v6ip = ParseIP("fd00::1:2");
  ASSERT_TRUE(v6ip);
  IPCidr v6{*v6ip, 100};
  EXPECT_EQ(v6.Bits(), 128);
  EXPECT_EQ(v6.String(), "fd00::1:2/100");
  // 100 bits cover six 16-bit groups and the top 4 bits of the seventh. That group holds 0x0001,
  // so its set bit is cleared along with the last group.
  v6.MaskSelf();
  EXPECT_EQ(v6.String(), "fd00::/100");

  // 40 exceeds the 32 bits of an IPv4 address: the mask comes back empty and MaskSelf changes
  // nothing.
  IPCidr tooLong{{10, 0, 0, 1}, 40};
  EXPECT_TRUE(tooLong.Network().Mask.empty());
  tooLong.MaskSelf();
  EXPECT_EQ(tooLong.String(), "10.0.0.1/40");
}

TEST(Endpoint, TextForm) {
  EXPECT_EQ((Endpoint{"vpn.example.org", 51820}.String()), "vpn.example.org:51820");
  EXPECT_EQ((Endpoint{"192.0.2.1", 1}.String()), "192.0.2.1:1");
  EXPECT_EQ((Endpoint{"fe80::1%3", 51820}.String()), "[fe80::1%3]:51820");
  EXPECT_EQ((Endpoint{":", 5}.String()), "::5");  // a colon only at the first position needs no brackets
}

}  // namespace
}  // namespace tavrio::conf
