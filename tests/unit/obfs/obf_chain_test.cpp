#include "device/obfs/obf_chain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cctype>

#include "unit/obfs/test_random.h"

namespace tavrio::device::obfs {
namespace {

using Bytes = std::vector<uint8_t>;

// Text outside tags is dropped, so "x<b 0xff>y<r 0>z<rc +2>" is 1 + 0 + 2 = 3 bytes. Without a
// payload <d> and <ds> add nothing, and <dz 2> writes two zero bytes.
TEST(ObfChainTest, GeneratesDatagramsOfTheTemplateShape) {
  struct Case {
    const char* tmpl;
    size_t len;
    std::function<void(const Bytes&)> check;
  } cases[] = {
      {"<b 0x01><r 4>", 5, [](const Bytes& d) { EXPECT_EQ(d[0], 0x01); }},
      {"<b DEADbeef>", 4, [](const Bytes& d) { EXPECT_EQ(d, (Bytes{0xDE, 0xAD, 0xBE, 0xEF})); }},
      {"<rc 8>", 8, [](const Bytes& d) { for (auto b : d) EXPECT_TRUE(std::isalpha(b)) << int(b); }},
      {"<rd 3>", 3, [](const Bytes& d) { for (auto b : d) EXPECT_TRUE(std::isdigit(b)) << int(b); }},
      {"<dz 2>", 2, [](const Bytes& d) { EXPECT_EQ(d, (Bytes{0, 0})); }},
      {"<d><ds>", 0, nullptr},
      {"", 0, nullptr},
      {"no tags at all", 0, nullptr},
      {"x<b 0xff>y<r 0>z<rc +2>", 3, [](const Bytes& d) { EXPECT_EQ(d[0], 0xff); }},
      {"<b 0x0102 ignored words>", 2, [](const Bytes& d) { EXPECT_EQ(d, (Bytes{1, 2})); }},
      {"<\tb\n0xab >", 1, [](const Bytes& d) { EXPECT_EQ(d, (Bytes{0xab})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    auto chain = NewObfChain(c.tmpl);
    ASSERT_TRUE(chain.ok()) << chain.error().Text();
    // Spec returns the template as it was given, including whitespace and text that has no effect
    // on the output.
    EXPECT_EQ(chain->Spec(), c.tmpl);
    EXPECT_EQ(chain->ObfuscatedLen(0), c.len);
    // Repeated because a wrong character from <rc> or <rd> might not turn up in a single draw.
    for (int i = 0; i < 20; ++i) {
      auto d = chain->Generate();
      ASSERT_TRUE(d.ok());
      ASSERT_EQ(d->size(), c.len);
      if (c.check) c.check(*d);
    }
  }
}

// Two equal 16-byte draws have a chance of 2^-128, so equality means the bytes were fixed at parse
// time.
TEST(ObfChainTest, RandomElementsAreFreshEachTime) {
  auto chain = NewObfChain("<r 16>");
  ASSERT_TRUE(chain.ok());
  EXPECT_NE(chain->Generate().value(), chain->Generate().value());
}

TEST(ObfChainTest, TimestampIsCurrentUnixTimeBigEndian) {
  auto chain = NewObfChain("<t>");
  ASSERT_TRUE(chain.ok());
  // The clock is read on both sides of the call, so a second ticking over in between cannot fail
  // the test.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  auto d = chain->Generate();
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d->size(), 4u);
  // Each byte is widened before the shift; as a plain int, a high byte moved by 24 could reach the
  // sign bit.
  const uint32_t got = uint32_t{(*d)[0]} << 24 | uint32_t{(*d)[1]} << 16 | uint32_t{(*d)[2]} << 8 | (*d)[3];
  EXPECT_GE(got, static_cast<uint32_t>(before));
  EXPECT_LE(got, static_cast<uint32_t>(after));

  // The value is truncated to 32 bits.
  Bytes out(4);
  // ObfEnv supplies the time here, which makes the result exact: the 2^32 part is lost and 01 02
  // 03 04 remains.
  ObfEnv env;
  env.unixSeconds = (int64_t{1} << 32) + 0x01020304;
  ASSERT_TRUE(chain->Obfuscate(out, {}, env).ok());
  EXPECT_EQ(out, (Bytes{1, 2, 3, 4}));
}

// Bad tags are collected and joined with a newline, but a missing ">" is reported alone, even
// after an unknown tag. Only a lowercase "0x" is stripped, so "0X01" fails at the X. Two <r 65535>
// pass one by one and fail on their total of 131070.
TEST(ObfChainTest, ParseErrors) {
  struct Case {
    const char* tmpl;
    const char* error;
  } cases[] = {
      {"<b 0x>", "failed to build <b>: empty argument"},
      {"<b>", "failed to build <b>: empty argument"},
      {"<b abc>", "failed to build <b>: odd amount of symbols"},
      {"<b 0X01>", "failed to build <b>: encoding/hex: invalid byte: U+0058 'X'"},
      {"<b zz>", "failed to build <b>: encoding/hex: invalid byte: U+007A 'z'"},
      {"<x 5>", "unknown tag <x>"},
      {"<>", "empty tag"},
      {"<   >", "empty tag"},
      {"<b 00", "missing enclosing >"},
      {"<x><b 00", "missing enclosing >"},
      {"<r>", R"(failed to build <r>: strconv.Atoi: parsing "": invalid syntax)"},
      {"<rd five>", R"(failed to build <rd>: strconv.Atoi: parsing "five": invalid syntax)"},
      {"<r -1>", "failed to build <r>: length must not be negative"},
      {"<dz -2>", "failed to build <dz>: length must not be negative"},
      {"<rc 65536>", "failed to build <rc>: length too large"},
      {"<r 99999999999999999999>",
       R"(failed to build <r>: strconv.Atoi: parsing "99999999999999999999": value out of range)"},
      {"<x 5><b 0x01><>", "unknown tag <x>\nempty tag"},
      {"<b abc><y>", "failed to build <b>: odd amount of symbols\nunknown tag <y>"},
      {"<r 65535><r 65535>", "template too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    auto chain = NewObfChain(c.tmpl);
    ASSERT_FALSE(chain.ok());
    EXPECT_EQ(chain.error().Text(), c.error);
  }
}

TEST(ObfChainTest, DataElementsRoundTrip) {
  // With a payload the chain embeds and recovers it; I-packets never carry
  // one, but the element contracts are what a peer decoding them relies on.
  struct Case {
    const char* tmpl;
    Bytes data;
    size_t len;
  } cases[] = {
      {"<b 0x01><dz 2><d>", {9, 8, 7}, 6},
      {"<ds>", {0xff, 0x00, 0x10, 0x20}, 6},
      {"<t><rc 3><ds><rd 2>", {1}, 4 + 3 + 2 + 2},
      {"<d>", {}, 0},
      {"<ds>", {}, 0},  // empty base64 text: nothing to decode
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    auto chain = NewObfChain(c.tmpl);
    ASSERT_TRUE(chain.ok());
    // <ds> writes base64 without "=" padding: 4 payload bytes take 6 characters and 1 byte takes
    // 2. With <t>, <rc 3> and <rd 2> around it, that single byte makes 4 + 3 + 2 + 2 = 11.
    ASSERT_EQ(chain->ObfuscatedLen(c.data.size()), c.len);
    Bytes out(c.len);
    ASSERT_TRUE(chain->Obfuscate(out, c.data, ObfEnv{}).ok());
    // The payload size must be recoverable from the total length alone, since the receiver knows
    // nothing else beforehand.
    EXPECT_EQ(chain->DeobfuscatedLen(out.size()), c.data.size());
    auto back = chain->Deobfuscate(out);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(*back, c.data);
  }
  auto chain = NewObfChain("<b 0x01><dz 2><d>");
  // The template fixes the first byte at 0x01, so 0x02 must be refused rather than yield 9 8 7.
  Bytes wrong{0x02, 0, 3, 9, 8, 7};
  EXPECT_FALSE(chain->Deobfuscate(wrong).ok());
  auto digits = NewObfChain("<rd 2>");
  // Random digits cannot be compared with an expected value, but their character class still is:
  // "x" fails, "2" passes.
  EXPECT_FALSE(digits->Deobfuscate(Bytes{'1', 'x'}).ok());
  EXPECT_TRUE(digits->Deobfuscate(Bytes{'1', '2'}).ok());
}

TEST(ObfChainTest, RandomSourceFailureIsReported) {
  auto chain = NewObfChain("<r 4>");
  testing::FailingRandom bad;
  EXPECT_FALSE(chain->Generate(bad).ok());
}

}  // namespace
}  // namespace tavrio::device::obfs
