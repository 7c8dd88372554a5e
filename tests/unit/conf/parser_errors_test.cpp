/*
 * Feeds FromWgQuick texts it must refuse and compares the complete error text. Two tables run
 * through one helper: rows of the first must carry a ParseError, rows of the second a NumError
 * from the number conversion instead. Most rows append a line to a valid interface or peer block,
 * so that the appended line is what fails. The last two tests look at an error wrapped in context
 * and at the quoting of the offending text.
 */
#include <gtest/gtest.h>

#include "conf/parse_error.h"
#include "conf/parser.h"
#include "unit/conf/test_keys.h"

namespace tavrio::conf {
namespace {

using testing::B64;

// Valid by itself and closed with a newline, so a row can append lines directly. The private key
// matters: without it a text is refused for the missing key even when its lines are fine.
const std::string kIface = "[Interface]\nPrivateKey = " + B64(1) + "\n";
const std::string kPeer = "[Peer]\nPublicKey = " + B64(2) + "\n";

struct Case {
  std::string name;  // tunnel name
  std::string text;
  std::string error;  // full error text
};

// Runs one row. The assertion on the refusal comes first because the error may be read only from a
// failed result; when it fires it leaves just this helper, and the caller's loop goes on with the
// next row. The two Find checks are opposites, so a row must carry exactly one of the two error
// types.
void expectError(const Case& c, bool parseError) {
  // The rows share these lines, so the text is added to failure messages to tell which row failed.
  SCOPED_TRACE(c.text);
  auto r = FromWgQuick(c.text, c.name);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), c.error);
  EXPECT_EQ(r.error().Find<ParseError>() != nullptr, parseError);
  EXPECT_EQ(r.error().Find<NumError>() != nullptr, !parseError);
}

// Every refusal, in the order the parser can reach them.
TEST(FromWgQuickErrors, EveryWhyText) {
  // The asterisk stands at index 4, counted from zero, which is the position the error names.
  const std::string badB64 = "AAAA*AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  // The offender is shown as the parser sees it after clean-up: comments and outer blanks are
  // gone, so "Jc = # none" is reported as "Jc =", and key names appear in lower case. A header
  // with inner blanks is not a header: before a section it is a stray line, inside one it is a key
  // without an equals sign. An unbracketed endpoint divides at its last colon, so
  // "fe80::1%3:51820" has the host "fe80::1%3", refused for its colons. Rows that miss a required
  // key have no text to blame and show "[none specified]".
  const Case cases[] = {
      {"bad name", kIface, R"(Tunnel name is not valid: "bad name")"},
      {"t", "PrivateKey = x\n", R"(Line must occur in a section: "PrivateKey = x")"},
      {"t", "[ Interface ]\n", R"(Line must occur in a section: "[ Interface ]")"},
      {"t", kIface + "[ Peer ]\n", R"(Config key is missing an equals separator: "[ Peer ]")"},
      {"t", kIface + "MTU\n", R"(Config key is missing an equals separator: "MTU")"},
      {"t", kIface + "Jc =   \n", R"(Key must have a value: "Jc =")"},
      {"t", kIface + "Jc = # none\n", R"(Key must have a value: "Jc =")"},
      {"t", kIface + "PublicKey = " + B64(2) + "\n", R"(Invalid key for [Interface] section: "publickey")"},
      {"t", kIface + kPeer + "MTU = 1280\n", R"(Invalid key for [Peer] section: "mtu")"},
      {"t", kIface + kPeer + "I1 =\n", R"(Invalid key for [Peer] section: "i1")"},
      {"t", kIface + "MTU = 575\n", R"(Invalid MTU: "575")"},
      {"t", kIface + "MTU = 65536\n", R"(Invalid MTU: "65536")"},
      {"t", kIface + "ListenPort = 65536\n", R"(Invalid port: "65536")"},
      {"t", kIface + "ListenPort = -1\n", R"(Invalid port: "-1")"},
      {"t", kIface + kPeer + "Endpoint = host:70000\n", R"(Invalid port: "70000")"},
      {"t", kIface + "Jc = 65536\n", R"(Invalid junkPacketCount: "65536")"},
      {"t", kIface + "Jmin = -1\n", R"(Invalid junkPacketMinSize: "-1")"},
      {"t", kIface + "Jmax = 70000\n", R"(Invalid junkPacketMaxSize: "70000")"},
      {"t", kIface + "S1 = 65536\n", R"(Invalid initPacketJunkSize: "65536")"},
      {"t", kIface + "S2 = 65536\n", R"(Invalid responsePacketJunkSize: "65536")"},
      {"t", kIface + "S3 = 65536\n", R"(Invalid cookieReplyPacketJunkSize: "65536")"},
      {"t", kIface + "S4 = 65536\n", R"(Invalid transportPacketJunkSize: "65536")"},
      {"t", kIface + "H1 = 4294967296\n", R"(Invalid initPacketMagicHeader: "4294967296")"},
      {"t", kIface + "H2 = abc\n", R"(Invalid responsePacketMagicHeader: "abc")"},
      {"t", kIface + "H3 = -5\n", R"(Invalid underloadPacketMagicHeader min value: "-5")"},
      {"t", kIface + "H4 = x-5\n", R"(Invalid transportPacketMagicHeader min value: "x-5")"},
      {"t", kIface + "H1 = 5-\n", R"(Invalid initPacketMagicHeader max value: "5-")"},
      {"t", kIface + "H1 = 5-6-7\n", R"(Invalid initPacketMagicHeader max value: "5-6-7")"},
      {"t", kIface + "H1 = 200-100\n", R"(Invalid initPacketMagicHeader range: min > max: "200-100")"},
      {"t", kIface + "ObfsPsk = " + badB64 + "\n",
       R"(Invalid key: illegal base64 data at input byte 4: ")" + badB64 + "\""},
      {"t", kIface + kPeer + "PresharedKey = AAAA\n", R"(Keys must decode to exactly 32 bytes: "AAAA")"},
      {"t", kIface + "Address = 10.0.0.2/32,,10.0.0.3\n", R"(Two commas in a row: "10.0.0.2/32,,10.0.0.3")"},
      {"t", kIface + kPeer + "AllowedIPs = 10.0.0.0/8,\n", R"(Two commas in a row: "10.0.0.0/8,")"},
      {"t", kIface + "DNS = , 1.1.1.1\n", R"(Two commas in a row: ", 1.1.1.1")"},
      {"t", kIface + "Address = 10.0.0.256/32\n", R"(Invalid IP address: "10.0.0.256/32")"},
      {"t", kIface + "Address = 010.0.0.1\n", R"(Invalid IP address: "010.0.0.1")"},
      {"t", kIface + kPeer + "AllowedIPs = fe80::1%3/64\n", R"(Invalid IP address: "fe80::1%3/64")"},
      {"t", kIface + "Address = 10.0.0.2/33\n", R"(Invalid network prefix length: "10.0.0.2/33")"},
      {"t", kIface + "Address = fd00::2/129\n", R"(Invalid network prefix length: "fd00::2/129")"},
      {"t", kIface + "Address = 10.0.0.2/x\n", R"(Invalid network prefix length: "10.0.0.2/x")"},
      {"t", kIface + "Address = 10.0.0.2/\n", R"(Invalid network prefix length: "10.0.0.2/")"},
      {"t", kIface + kPeer + "Endpoint = vpn.example.org\n",
       R"(Missing port from endpoint: "vpn.example.org")"},
      {"t", kIface + kPeer + "Endpoint = :51820\n", R"(Invalid endpoint host: "")"},
      {"t", kIface + kPeer + "Endpoint = fe80::1%3:51820\n",
       R"(Brackets must contain an IPv6 address: "fe80::1%3")"},
      {"t", kIface + kPeer + "Endpoint = [vpn.example.org]:1\n",
       R"(Brackets must contain an IPv6 address: "[vpn.example.org]")"},
      {"t", kIface + kPeer + "Endpoint = [::1:1\n", R"(Brackets must contain an IPv6 address: "[::1")"},
      {"t", kIface + kPeer + "Endpoint = []:1\n", R"(Brackets must contain an IPv6 address: "[]")"},
      {"t", kIface + kPeer + "PersistentKeepalive = 65536\n", R"(Invalid persistent keepalive: "65536")"},
      {"t", "", R"(An interface must have a private key: "[none specified]")"},
      {"t", "# only a comment\n\n   \n", R"(An interface must have a private key: "[none specified]")"},
      {"t", kPeer, R"(An interface must have a private key: "[none specified]")"},
      {"t", kIface + "[Peer]\nEndpoint = 192.0.2.1:1\n",
       R"(All peers must have public keys: "[none specified]")"},
      {"t", kIface + kPeer + "[Peer]\n", R"(All peers must have public keys: "[none specified]")"},
  };
  // A number that converts but lies out of range, such as MTU 575, belongs in this table. Magic
  // headers are here even for "abc", because their conversion failures are also reported as a
  // ParseError. In "5-6-7" the minimum 5 is accepted and the rest fails as the maximum.
  for (const auto& c : cases) expectError(c, /*parseError=*/true);
}

// Values that are not numbers at all fail with the conversion's own error.
TEST(FromWgQuickErrors, NumberConversion) {
  // The function named in the text tells which conversion ran. Table is read as an unsigned 32-bit
  // number, so 4294967296, one past the largest value, fails in the conversion, and so does a
  // minus sign. The special word "off" counts only in lower case, hence "Off" is tried as a
  // number. An endpoint ending in a colon has a port, but an empty one, so it fails here and not
  // as a missing port.
  const Case cases[] = {
      {"t", kIface + "MTU = abc\n", R"(strconv.Atoi: parsing "abc": invalid syntax)"},
      {"t", kIface + "ListenPort = 99999999999999999999\n",
       R"(strconv.Atoi: parsing "99999999999999999999": value out of range)"},
      {"t", kIface + "Jc = 1.5\n", R"(strconv.Atoi: parsing "1.5": invalid syntax)"},
      {"t", kIface + "Table = 4294967296\n",
       R"(strconv.ParseUint: parsing "4294967296": value out of range)"},
      {"t", kIface + "Table = -1\n", R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"t", kIface + "Table = Off\n", R"(strconv.ParseUint: parsing "Off": invalid syntax)"},
      {"t", kIface + kPeer + "PersistentKeepalive = Off\n", R"(strconv.Atoi: parsing "Off": invalid syntax)"},
      {"t", kIface + kPeer + "Endpoint = 192.0.2.1:port\n",
       R"(strconv.Atoi: parsing "port": invalid syntax)"},
      {"t", kIface + kPeer + "Endpoint = 192.0.2.1:\n", R"(strconv.Atoi: parsing "": invalid syntax)"},
      {"t", kIface + "Itime = soon\n", R"(itime parse uint32: strconv.Atoi: parsing "soon": invalid syntax)"},
  };
  for (const auto& c : cases) expectError(c, /*parseError=*/false);
}

TEST(FromWgQuickErrors, ItimeOutOfRangeWrapsTheNamedError) {
  // 4294967296 is 2 to the power of 32. It converts without trouble and then fails the range
  // check, so the wrapped error is a ParseError; "soon" in the table above fails earlier, and the
  // same prefix then wraps a NumError.
  auto r = FromWgQuick(kIface + "itime = 4294967296\n", "t");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), R"(itime parse uint32: Invalid itime: "4294967296")");
  EXPECT_EQ(r.error().Head(), "itime parse uint32");
  // Find looks through the added context to the inner error, whose fields hold the bare reason and
  // offender without the quotes that Text puts in.
  const ParseError* pe = r.error().Find<ParseError>();
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->why, "Invalid itime");
  EXPECT_EQ(pe->offender, "4294967296");
}

TEST(FromWgQuickErrors, OffenderIsQuotedWithEscapes) {
  // The tab before the equals sign is trimmed and the key lower-cased before the lookup, so the
  // quote inside the name is the one character left to escape.
  auto r = FromWgQuick(kIface + "Addr\"ess\t= x\n", "t");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), R"(Invalid key for [Interface] section: "addr\"ess")");
}

}  // namespace
}  // namespace tavrio::conf
