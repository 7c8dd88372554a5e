#include "core/vpnkey/vpnkey.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <zlib.h>

namespace tavrio::vpnkey {
namespace {

std::string b64url(const std::string& bytes) {
  // The encoded length from libsodium includes the terminating NUL, so the buffer is cut at the
  // first NUL below; otherwise that byte would end up in the key.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.find('\0'));
  return out;
}

std::string frame(uint32_t n, const std::string& payload) {
  // The length goes in big-endian, so 7 becomes 00 00 00 07. The brace list keeps zero bytes,
  // which a C string would cut short.
  std::string out = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  return out + payload;
}

std::string zlibOf(const std::string& s) {
  uLongf len = compressBound(s.size());
  std::string out(len, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(s.data()), s.size());
  // compress has replaced the worst-case bound in len with the real size; without the cut, zero
  // bytes would trail the stream.
  out.resize(len);
  return out;
}

const std::string kJSON =
    R"({"api_endpoint":"https://api.example/","api_key":"pub-123","config_version":2,"description":"d","protocol":"awg"})";

std::string compressedKey(const std::string& json = kJSON) {
  return "vpn://" + b64url(frame(static_cast<uint32_t>(json.size()), zlibOf(json)));
}

TEST(DecodeTest, AcceptedForms) {
  const std::string clean = compressedKey();
  std::string withBreaks = clean;
  withBreaks.insert(20, "\r\n");
  withBreaks.insert(40, "\n");
  struct Case {
    const char* name;
    std::string key;
  };
  const Case cases[] = {
      {"compressed", clean},
      {"blanks and trailing line break", "  \t" + clean + "\n"},
      {"line breaks inside", withBreaks},
      {"without prefix", clean.substr(6)},
      {"zero length, plain payload", "vpn://" + b64url(frame(0, kJSON))},
      {"wrong length, intact stream", "vpn://" + b64url(frame(7, zlibOf(kJSON)))},
      {"plain JSON without frame", "vpn://" + b64url(kJSON)},
  };
  for (const auto& c : cases) {
    auto k = Decode(c.key);
    // ASSERT leaves the test here, so a failed result is never dereferenced below.
    ASSERT_TRUE(k.ok()) << c.name << ": " << k.error().Text();
    EXPECT_EQ(k->APIKey, "pub-123") << c.name;
    EXPECT_EQ(k->APIEndpoint, "https://api.example/") << c.name;
    EXPECT_EQ(k->ConfigVersion, 2) << c.name;
    EXPECT_EQ(k->Protocol, "awg") << c.name;
  }
}

TEST(DecodeTest, Errors) {
  const std::string clean = compressedKey();
  std::string corrupt = frame(static_cast<uint32_t>(kJSON.size()), zlibOf(kJSON));
  // The last four bytes are the zlib checksum, so this damages the compressed data just before it.
  corrupt[corrupt.size() - 6] ^= 0x55;
  std::string truncated = frame(static_cast<uint32_t>(kJSON.size()), zlibOf(kJSON));
  truncated.resize(truncated.size() - 8);
  std::string plus = clean;
  plus[10] = '+';
  std::string slash = clean;
  slash[10] = '/';
  struct Case {
    const char* name;
    std::string key;
    std::string prefix;  // expected start of the error text
  };
  const Case cases[] = {
      {"empty", "", "empty key"},
      {"blank", "  \n", "empty key"},
      {"only prefix", " vpn:// ", "empty key"},
      {"capital prefix", "VPN://" + clean.substr(6), "base64 decode: illegal base64 data at input byte 3"},
      {"padding", clean + "=", "base64 decode: "},
      {"plus", plus, "base64 decode: illegal base64 data at input byte 4"},
      {"slash", slash, "base64 decode: illegal base64 data at input byte 4"},
      {"blank inside", clean.substr(0, 12) + " " + clean.substr(12), "base64 decode: illegal base64 data at input byte 6"},
      {"corrupt stream", "vpn://" + b64url(corrupt), "decompress: "},
      {"truncated stream", "vpn://" + b64url(truncated), "decompress: "},
      {"not JSON", "vpn://" + b64url(frame(0, "hello")), "json parse: "},
      {"array", "vpn://" + b64url(frame(0, "[1,2]")), "json parse: "},
      {"version as text", "vpn://" + b64url(frame(0, R"({"api_key":"k","config_version":"2"})")), "json parse: "},
      {"empty api_key", "vpn://" + b64url(frame(0, R"({"api_key":""})")), "api_key is missing in key"},
      {"no api_key", compressedKey(R"({"api_endpoint":"x"})"), "api_key is missing in key"},
  };
  for (const auto& c : cases) {
    auto k = Decode(c.key);
    ASSERT_FALSE(k.ok()) << c.name;
    // rfind limited to position 0 is a starts-with test.
    EXPECT_EQ(k.error().Text().rfind(c.prefix, 0), 0u) << c.name << ": " << k.error().Text();
  }
  // Unlike the table, this compares the whole text, and through a compressed payload.
  EXPECT_EQ(Decode(compressedKey(R"({"api_key":""})")).error().Text(), "api_key is missing in key");
}

TEST(DecompressTest, Framing) {
  EXPECT_EQ(*decompress(""), "");
  // Three bytes cannot hold the four-byte length, so the input is returned as is.
  EXPECT_EQ(*decompress("abc"), "abc");
  EXPECT_EQ(*decompress(frame(0, "xyz")), "xyz");
  EXPECT_EQ(*decompress(frame(3, zlibOf("xyz"))), "xyz");
  // Not a zlib header after the frame: the input comes back whole.
  const std::string raw = frame(5, "{\"a\":1}");
  // Whole means including the four length bytes, unlike the zero-length case above, which drops
  // them.
  EXPECT_EQ(*decompress(raw), raw);
  // A header with a preset dictionary is not something we can inflate.
  const std::string dict = frame(5, std::string("\x78\xBB", 2) + "rest");
  // 0x78BB passes the zlib header check (30907 = 31 * 997) and has the dictionary bit 0x20 set, so
  // only that bit rules it out.
  EXPECT_EQ(*decompress(dict), dict);
}

}  // namespace
}  // namespace tavrio::vpnkey
