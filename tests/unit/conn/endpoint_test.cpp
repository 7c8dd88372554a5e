/*
 * Checks the text, byte and socket-address forms of Endpoint against tables of fixed cases, then
 * its source address, equality and hash. Each row is parsed from text, and the outcome is compared
 * with literal values, so a conversion is never judged only by its own inverse. Rejected texts are
 * matched on the whole error message, which makes the wording part of what these tests hold fixed.
 */
#include "conn/endpoint.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "platform/os_net.h"

namespace tavrio::conn {
namespace {

TEST(EndpointTest, ParsesAndPrints) {
  struct Case {
    const char* text;
    const char* printed;
    bool v6;
    uint16_t port;
    // Address bytes, 4 or 16 of them, then the port with its high byte first: 51820 is 0xCA6C and
    // ends in 0xCA, 0x6C. The zone leaves no trace here, as the fe80::1%7 row shows.
    std::vector<uint8_t> bytes;  // DstToBytes
  } cases[] = {
      {"192.0.2.1:51820", "192.0.2.1:51820", false, 51820, {192, 0, 2, 1, 0xCA, 0x6C}},
      {"127.0.0.1:0", "127.0.0.1:0", false, 0, {127, 0, 0, 1, 0, 0}},
      {"[::1]:65535", "[::1]:65535", true, 65535, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff}},
      {"[2001:DB8::1]:443", "[2001:db8::1]:443", true, 443,
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xbb}},
      {"[::ffff:10.0.0.1]:53", "[::ffff:10.0.0.1]:53", true, 53,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1, 0, 53}},
      {"[fe80::1%7]:9", "[fe80::1%7]:9", true, 9,
       {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ep = Endpoint::Parse(c.text);
    ASSERT_TRUE(ep.ok()) << ep.error().Text();
    EXPECT_EQ(ep->DstToString(), c.printed);
    EXPECT_EQ(ep->IsV6(), c.v6);
    EXPECT_EQ(ep->DstPort(), c.port);
    EXPECT_EQ(ep->DstToBytes(), c.bytes);
    EXPECT_EQ(ep->SrcToString(), "");

    // Through a socket address and back.
    sockaddr_storage ss;
    // ss starts uninitialised, so a zero length has to end the test before FromSockaddr reads it.
    ASSERT_GT(ep->ToSockaddr(&ss), 0u);
    EXPECT_EQ(Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&ss)), *ep);
  }
}

TEST(EndpointTest, RejectsMalformedTexts) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"192.0.2.1", R"(invalid endpoint "192.0.2.1": missing port)"},
      {"192.0.2.1:", R"(invalid endpoint "192.0.2.1:": invalid port)"},
      {"192.0.2.1:65536", R"(invalid endpoint "192.0.2.1:65536": invalid port)"},
      {"192.0.2.1:-1", R"(invalid endpoint "192.0.2.1:-1": invalid port)"},
      {"192.0.2.1:1x", R"(invalid endpoint "192.0.2.1:1x": invalid port)"},
      {"::1:80", R"(invalid endpoint "::1:80": IPv6 address without brackets)"},
      {"[::1:80", R"(invalid endpoint "[::1:80": missing ])"},
      {"[10.0.0.1]:80", R"(invalid endpoint "[10.0.0.1]:80": IPv4 address in brackets)"},
      {"example.com:80", R"(invalid endpoint "example.com:80": ParseAddr("example.com"): invalid IP address)"},
      {"300.1.1.1:80", R"(invalid endpoint "300.1.1.1:80": ParseAddr("300.1.1.1"): invalid IP address)"},
      {":80", R"(invalid endpoint ":80": ParseAddr(""): invalid IP address)"},
      {"[fe80::1%]:80", R"(invalid endpoint "[fe80::1%]:80": ParseAddr("fe80::1%"): zone must be a non-empty string)"},
      {"[fe80::1%nosuchif0]:80",
       R"(invalid endpoint "[fe80::1%nosuchif0]:80": ParseAddr("fe80::1%nosuchif0"): unknown zone "nosuchif0")"},
  };
  for (const auto& c : cases) {
    auto ep = Endpoint::Parse(c.text);
    // The text is streamed because this loop sets no trace, and error() below needs a failed
    // result.
    ASSERT_FALSE(ep.ok()) << c.text;
    EXPECT_EQ(ep.error().Text(), c.error);
  }
}

TEST(EndpointTest, SourceIsKeptClearedAndIgnoredByHash) {
  auto a = Endpoint::Parse("10.1.2.3:5").value();
  auto b = a;
  b.SetSrc(IPAddr::V4({10, 0, 0, 9}), 4);
  EXPECT_EQ(b.SrcToString(), "10.0.0.9");
  EXPECT_EQ(b.SrcIfindex(), 4u);
  EXPECT_NE(a, b);
  // Equality looks at the source but the hash does not. Equal endpoints still hash alike, as
  // unordered_set requires; a and b merely collide.
  EXPECT_EQ(EndpointHash{}(a), EndpointHash{}(b));
  b.ClearSrc();
  EXPECT_EQ(a, b);
  EXPECT_EQ(b.SrcToString(), "");

  // The second key differs from a only in port, the third only in address, so neither part may be
  // dropped from the comparison.
  std::unordered_set<Endpoint, EndpointHash> set{a, Endpoint::Parse("10.1.2.3:6").value(),
                                                 Endpoint::Parse("[::1]:5").value()};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_FALSE(Endpoint().IsValid());
  EXPECT_EQ(Endpoint().DstToString(), "");
}

}  // namespace
}  // namespace tavrio::conn
