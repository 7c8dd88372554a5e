/*
 * Checks that a tunnel configuration is read when its encoding is not known. One sample text is
 * re-encoded as UTF-16 in both byte orders, with and without a byte order mark, and must parse to
 * the same key and host each time. Further tests settle which error comes back when nothing
 * parses, and how the decoders replace input they cannot read.
 */
#include <gtest/gtest.h>

#include "conf/internal/text.h"
#include "conf/parser.h"
#include "unit/conf/test_keys.h"

namespace tavrio::conf {
namespace {

using testing::B64;
using testing::FilledKey;

// The é in the host is the one character outside ASCII, so comparing the host shows that the text
// was really decoded and not just rid of its zero bytes.
const std::string kText = "[Interface]\r\nPrivateKey = " + B64(1) + "\r\n[Peer]\r\nPublicKey = " + B64(2) +
                          "\r\nEndpoint = h\xc3\xa9:1\r\n";

std::string utf16(const std::string& ascii, bool bigEndian, bool bom) {
  std::string out;
  if (bom) out += bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  // kText holds ASCII and two-byte UTF-8 sequences only.
  for (size_t i = 0; i < ascii.size();) {
    unsigned char c = static_cast<unsigned char>(ascii[i]);
    uint32_t cp = c;
    if (c >= 0xC0) {
      // The lead byte gives five bits and the next byte six: C3 A9 becomes (3 << 6) | 0x29 = 0xE9.
      // The next byte is read without a bounds check, so the input must not end in a lead byte.
      cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(ascii[i + 1]) & 0x3F);
      i += 2;
    } else {
      ++i;
    }
    // One 16-bit unit per character is enough, because two-byte UTF-8 ends at U+07FF and needs no
    // surrogates.
    char hi = static_cast<char>(cp >> 8), lo = static_cast<char>(cp & 0xFF);
    out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
  }
  return out;
}

TEST(FromWgQuickWithUnknownEncoding, Decodings) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string host;
  };
  const Case cases[] = {
      {"utf-8", kText, "h\xc3\xa9"},
      {"utf-16le with bom", utf16(kText, false, true), "h\xc3\xa9"},
      {"utf-16be with bom", utf16(kText, true, true), "h\xc3\xa9"},
      {"utf-16be without bom", utf16(kText, true, false), "h\xc3\xa9"},
      {"utf-16le without bom", utf16(kText, false, false), "h\xc3\xa9"},
      // Bytes that are not UTF-8 are not refused where the format does not look.
      {"latin-1 byte",
       "[Interface]\nPrivateKey = " + B64(1) + "\n[Peer]\nPublicKey = " + B64(2) + "\nEndpoint = h\xe9:1\n",
       "h\xe9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = FromWgQuickWithUnknownEncoding(c.bytes, "t");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->Interface.PrivateKey, FilledKey(1));
    ASSERT_EQ(r->Peers.size(), 1u);
    EXPECT_EQ(r->Peers[0].Endpoint.Host, c.host);
  }
}

TEST(FromWgQuickWithUnknownEncoding, FirstErrorWhenNoDecodingHelps) {
  // A broken byte inside a key name fails as given and in every decoding;
  // the error of the undecoded text comes back.
  std::string text = "[Interface]\nPrivate\xffKey = " + B64(1) + "\n";
  auto r = FromWgQuickWithUnknownEncoding(text, "t");
  ASSERT_FALSE(r.ok());
  // The message shows the key name in lowercase with the raw byte escaped as \xff, which tells it
  // apart from a decoded text, where a replacement character would stand.
  EXPECT_EQ(r.error().Text(), "Invalid key for [Interface] section: \"private\\xffkey\"");
}

TEST(FromWgQuickWithUnknownEncoding, ReturnsTheFirstError) {
  auto r = FromWgQuickWithUnknownEncoding("garbage", "t");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), R"(Line must occur in a section: "garbage")");
}

TEST(Decoders, ReplaceWhatTheyCannotDecode) {
  using internal::DecodeUTF16;
  using internal::DecodeUTF8Lossy;
  // U+FFFD, the replacement character, in UTF-8.
  const std::string fffd = "\xef\xbf\xbd";
  EXPECT_EQ(DecodeUTF8Lossy("a\xff"
                            "b"),
            "a" + fffd + "b");
  EXPECT_EQ(DecodeUTF8Lossy("\xc3"), fffd);                        // truncated sequence
  // Here each refused byte gets its own replacement: three for the surrogate, two for the
  // over-long form.
  EXPECT_EQ(DecodeUTF8Lossy("\xed\xa0\x80"), fffd + fffd + fffd);  // encoded surrogate
  EXPECT_EQ(DecodeUTF8Lossy("\xc0\xaf"), fffd + fffd);             // over-long form
  EXPECT_EQ(DecodeUTF8Lossy("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
  // The explicit length keeps the zero byte, which would otherwise end the string. D83D and DE00
  // combine to 0x10000 + (0x3D << 10) + 0x200 = U+1F600, the character above.
  EXPECT_EQ(DecodeUTF16(std::string("\xd8\x3d\xde\x00", 4), true, false), "\xf0\x9f\x98\x80");
  EXPECT_EQ(DecodeUTF16(std::string("\xd8\x3d\x00\x41", 4), true, false), fffd + "A");  // lone high surrogate
  EXPECT_EQ(DecodeUTF16(std::string("\x00\x41\x00", 3), true, false), "A" + fffd);      // odd byte count
  // Big-endian is asked for, but with the last argument true the mark FF FE overrides it and is
  // dropped. With false, as below, the mark is decoded like other text.
  EXPECT_EQ(DecodeUTF16(std::string("\xff\xfe\x41\x00", 4), true, true), "A");          // BOM selects LE
  EXPECT_EQ(DecodeUTF16(std::string("\xfe\xff\x00\x41", 4), true, false),
            "\xef\xbb\xbf"
            "A");  // BOM kept
}

}  // namespace
}  // namespace tavrio::conf
