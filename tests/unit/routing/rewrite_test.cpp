/*
 * Runs RewriteAllowedIPs over whole configuration texts and compares the output byte for byte. A
 * peer section loses its old allowed-address lines and gets newly built ones directly under its
 * header, while an interface section keeps what it has. A larger run feeds in the complement of
 * the embedded snapshot and reads the result back with splitSections to see how the list is cut
 * into lines. The header and line recognisers are also called directly.
 */
#include "routing/rewrite.h"

#include <gtest/gtest.h>

#include "routing/complement.h"
#include "routing/internal/sections.h"
#include "routing/prefix_list.h"
#include "routing/snapshot.h"

namespace tavrio::routing {
namespace {

const std::vector<Prefix> kTwo = {Prefix{0x01000000, 8}, Prefix{0x02000000, 7}};  // 1.0.0.0/8, 2.0.0.0/7

Result<std::string> rewrite(const std::string& text, std::vector<Prefix> prefixes = kTwo, bool v6 = true,
                            int chunk = 200) {
  return RewriteAllowedIPs(text, RewriteOptions{std::move(prefixes), v6, chunk});
}

TEST(RewriteAllowedIPs, Texts) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  // Two prefixes fit in one chunk of 200, so kTwo yields a single IPv4 line, followed by the ::/0
  // line that v6 adds.
  const std::string lines = "AllowedIPs = 1.0.0.0/8, 2.0.0.0/7\nAllowedIPs = ::/0\n";
  const Case cases[] = {
      {"typical configuration",
       "[Interface]\nPrivateKey = k\nAddress = 10.8.0.2/32\n\n[Peer]\nPublicKey = p\n"
       "AllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = 192.0.2.1:51820\n",
       "[Interface]\nPrivateKey = k\nAddress = 10.8.0.2/32\n\n[Peer]\n" + lines +
           "PublicKey = p\nEndpoint = 192.0.2.1:51820\n"},
      {"every peer section gets the same lines",
       "[Peer]\nPublicKey = a\n[Peer]\nPublicKey = b\nAllowedIPs = 10.0.0.0/8",
       "[Peer]\n" + lines + "PublicKey = a\n[Peer]\n" + lines + "PublicKey = b\n"},
      {"allowed-address spellings",
       "[Peer]\nallowedips=10.0.0.0/8\n   AllowedIPs\t = x\n\tALLOWEDIPS =y\n#AllowedIPs = 1.1.1.1/32\n"
       "AllowedIPsExtra = 5\nAllowedIPs\n",
       "[Peer]\n" + lines + "#AllowedIPs = 1.1.1.1/32\nAllowedIPsExtra = 5\nAllowedIPs\n"},
      {"header spellings and lines before the first header",
       "# top\n  [ peer ]  \nPublicKey = a\n[]\nAllowedIPs = z\n[Interface]\nAllowedIPs = stays\n",
       "# top\n[ peer ]\n" + lines + "PublicKey = a\n[]\n[Interface]\nAllowedIPs = stays\n"},
      {"CR LF input",
       "[Interface]\r\nPrivateKey = k\r\n[Peer]\r\nPublicKey = p\r\nAllowedIPs = 0.0.0.0/0\r\n",
       "[Interface]\nPrivateKey = k\r\n[Peer]\n" + lines + "PublicKey = p\r\n"},
      {"blank lines and trailing blank line kept", "[Peer]\n\nPublicKey = p\n\n",
       "[Peer]\n" + lines + "\nPublicKey = p\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = rewrite(c.in);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    // Byte equality pins two less obvious results. The "[]" line does not end the peer section, so
    // the allowed-address line after it is still dropped. With CR LF input, headers and new lines
    // end in a bare LF while copied lines keep their CR.
    EXPECT_EQ(*got, c.out);
  }
}

TEST(RewriteAllowedIPs, Errors) {
  struct Case {
    const char* what;
    std::string in;
    std::vector<Prefix> prefixes;
    std::string error;
  };
  // The last row has a valid peer section, so only the empty prefix list can cause its error.
  const Case cases[] = {
      {"no peer section", "[Interface]\nPrivateKey = k\n# [Peer]\n", kTwo,
       "no [Peer] section found in config"},
      {"peers without brackets", "Peer\nAllowedIPs = 1.0.0.0/8\n", kTwo, "no [Peer] section found in config"},
      {"empty text", "", kTwo, "no [Peer] section found in config"},
      {"no prefixes", "[Peer]\nPublicKey = p\n", {}, "no V4Prefixes given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = rewrite(c.in, c.prefixes);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST(RewriteAllowedIPs, ChunksOfTheSnapshotComplement) {
  auto domestic = ParsePrefixList(EmbeddedSnapshot());
  ASSERT_TRUE(domestic.ok());
  auto allow = Complement(*domestic);
  // This count follows from the snapshot's contents; when those change, it and the 164 below must
  // change together.
  ASSERT_EQ(allow.size(), 364u);
  // Zero and negative chunk sizes must give the same cut as 200.
  for (int chunk : {200, 0, -5}) {
    SCOPED_TRACE(chunk);
    auto got = rewrite("[Peer]\nPublicKey = p\n", allow, true, chunk);
    ASSERT_TRUE(got.ok());
    auto sections = internal::splitSections(*got);
    ASSERT_EQ(sections.size(), 1u);
    const auto& body = sections[0].body;
    ASSERT_EQ(body.size(), 4u);
    // Prefixes are joined by commas, so a line holds one more prefix than it has commas; 364
    // prefixes split into 200 and 164.
    auto count = [](std::string_view line) { return std::count(line.begin(), line.end(), ',') + 1; };
    EXPECT_EQ(count(body[0]), 200);
    EXPECT_EQ(count(body[1]), 164);
    EXPECT_EQ(body[0].substr(0, 24), "AllowedIPs = 1.0.0.0/8, ");
    EXPECT_EQ(body[2], "AllowedIPs = ::/0");
    EXPECT_EQ(body[3], "PublicKey = p");
  }
  // A chunk of 1 puts each prefix on its own line, and v6 off leaves out ::/0.
  auto small = rewrite("[Peer]\n", kTwo, /*v6=*/false, /*chunk=*/1);
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(*small, "[Peer]\nAllowedIPs = 1.0.0.0/8\nAllowedIPs = 2.0.0.0/7\n");
}

TEST(RewriteHelpers, SectionIsAndAllowedIPsLine) {
  using internal::isAllowedIPsLine;
  using internal::sectionIs;
  EXPECT_TRUE(sectionIs("[Peer]", "Peer"));
  EXPECT_TRUE(sectionIs("[ pEEr\t]", "Peer"));
  EXPECT_FALSE(sectionIs("[Peers]", "Peer"));
  EXPECT_FALSE(sectionIs("Peer", "Peer"));
  EXPECT_FALSE(sectionIs("[Peer", "Peer"));
  EXPECT_TRUE(isAllowedIPsLine("AllowedIPs=1"));
  EXPECT_TRUE(isAllowedIPsLine(" \tallowedips \t= 1"));
  EXPECT_TRUE(isAllowedIPsLine("AllowedIPs ="));
  EXPECT_FALSE(isAllowedIPsLine("AllowedIP = 1"));
  EXPECT_FALSE(isAllowedIPsLine("AllowedIPs"));
  EXPECT_FALSE(isAllowedIPsLine("AllowedIPs: 1"));
  EXPECT_FALSE(isAllowedIPsLine("# AllowedIPs = 1"));
}

}  // namespace
}  // namespace tavrio::routing
