/*
 * Parses texts that FromWgQuick must accept and checks the resulting Config field by field. One
 * test uses a full text with every kind of line ending and comment a downloaded file may bring,
 * the others mostly add a few lines to a minimal text. mustParse turns a refusal into a test
 * failure and hands the Config on. The last tests cover the removal of duplicate network entries,
 * which is a separate call after parsing, and the rules for tunnel names.
 */
#include "conf/parser.h"

#include <gtest/gtest.h>

#include "unit/conf/test_keys.h"

namespace tavrio::conf {
namespace {

using testing::B64;
using testing::FilledKey;

// Builds the smallest accepted text with one peer. The first extra lands before the "[Peer]"
// header and so in the interface section, the second after the peer's public key. Each non-empty
// extra must end in a newline: "mtu = 576" without one would run into the header as "mtu =
// 576[Peer]".
std::string minimal(const std::string& interfaceExtra = "", const std::string& peerExtra = "") {
  return "[Interface]\nPrivateKey = " + B64(1) + "\n" + interfaceExtra + "[Peer]\nPublicKey = " + B64(2) +
         "\n" + peerExtra;
}

// Uses EXPECT because gtest's ASSERT macros can't be used in a function that returns a value. The
// error is read only when the check fails, and the caller then gets a default Config, so its own
// checks will usually fail too.
Config mustParse(const std::string& text) {
  auto c = FromWgQuick(text, "tavrio-tunnel");
  EXPECT_TRUE(c.ok()) << c.error().Text() << "\n" << text;
  return c.ok() ? *c : Config{};
}

TEST(FromWgQuick, FullConfiguration) {
  // The lines end in CRLF, a comment stands before the first section and another follows the
  // endpoint, and "I2 =" has no value. None of this may show up in the parsed values.
  const std::string text =
      "# downloaded\r\n"
      "[Interface]\r\n"
      "PrivateKey = " +
      B64(1) +
      "\r\n"
      "Address = 10.8.0.2/32, fd00::2/128\r\n"
      "ListenPort = 51820\r\n"
      "MTU = 1280\r\n"
      "DNS = 1.1.1.1, ::ffff:8.8.8.8, corp.example\r\n"
      "PreUp = echo a\r\nPostUp = echo b\r\nPreDown = echo c\r\nPostDown = echo d\r\n"
      "Table = off\r\n"
      "Jc = 4\r\nJmin = 40\r\nJmax = 70\r\nS1 = 15\r\nS2 = 18\r\nS3 = 20\r\nS4 = 23\r\n"
      "H1 = 1020325451\r\nH2 = 100-200\r\nH3 = 7-7\r\nH4 = 0\r\n"
      "I1 = <b 0xf6ab3267fa><c><t><r 10>\r\nI2 =\r\n"
      "J1 = <b 0x01>\r\nItime = 120\r\n"
      "ObfsPsk = " +
      B64(9) +
      "\r\n"
      "\r\n"
      "[Peer]\r\n"
      "PublicKey = " +
      B64(2) +
      "\r\n"
      "PresharedKey = " +
      B64(3) +
      "\r\n"
      "AllowedIPs = 0.0.0.0/0, ::/0\r\n"
      "Endpoint = vpn.example.org:51820 # main server\r\n"
      "PersistentKeepalive = 25\r\n";
  Config c = mustParse(text);
  EXPECT_EQ(c.Name, "tavrio-tunnel");
  const Interface& in = c.Interface;
  EXPECT_EQ(in.PrivateKey, FilledKey(1));
  ASSERT_EQ(in.Addresses.size(), 2u);
  EXPECT_EQ(in.Addresses[0].String(), "10.8.0.2/32");
  EXPECT_EQ(in.Addresses[1].String(), "fd00::2/128");
  EXPECT_EQ(in.ListenPort, 51820);
  EXPECT_EQ(in.MTU, 1280);
  // Of the three DNS items two are addresses. The third does not parse as one and goes to the
  // search domains instead of being refused.
  ASSERT_EQ(in.DNS.size(), 2u);
  EXPECT_EQ(IPString(in.DNS[0]), "1.1.1.1");
  // An IPv4 address written in mapped IPv6 form is reduced to plain IPv4.
  EXPECT_EQ(IPString(in.DNS[1]), "8.8.8.8");
  EXPECT_EQ(in.DNSSearch, std::vector<std::string>{"corp.example"});
  EXPECT_EQ(in.PreUp, "echo a");
  EXPECT_EQ(in.PostDown, "echo d");
  EXPECT_TRUE(in.TableOff);
  EXPECT_EQ(in.JunkPacketCount, 4);
  EXPECT_EQ(in.JunkPacketMinSize, 40);
  EXPECT_EQ(in.JunkPacketMaxSize, 70);
  EXPECT_EQ(in.InitPacketJunkSize, 15);
  EXPECT_EQ(in.ResponsePacketJunkSize, 18);
  EXPECT_EQ(in.CookieReplyPacketJunkSize, 20);
  EXPECT_EQ(in.TransportPacketJunkSize, 23);
  EXPECT_EQ(in.InitPacketMagicHeader, "1020325451");
  // Magic headers stay text because a range has no single number; "7-7" is also kept as written
  // and not shortened to "7".
  EXPECT_EQ(in.ResponsePacketMagicHeader, "100-200");
  EXPECT_EQ(in.UnderloadPacketMagicHeader, "7-7");
  EXPECT_EQ(in.TransportPacketMagicHeader, "0");
  // Packets are stored under the lower-case key. The comparison covers the whole map, so it also
  // shows that the empty I2 left no entry.
  EXPECT_EQ(in.IPackets, (std::map<std::string, std::string>{{"i1", "<b 0xf6ab3267fa><c><t><r 10>"}}));
  EXPECT_EQ(in.JPackets, (std::map<std::string, std::string>{{"j1", "<b 0x01>"}}));
  EXPECT_EQ(in.ITime, 120u);
  EXPECT_EQ(in.ObfsPsk, FilledKey(9));
  ASSERT_EQ(c.Peers.size(), 1u);
  const Peer& p = c.Peers[0];
  EXPECT_EQ(p.PublicKey, FilledKey(2));
  EXPECT_EQ(p.PresharedKey, FilledKey(3));
  ASSERT_EQ(p.AllowedIPs.size(), 2u);
  EXPECT_EQ(p.AllowedIPs[0].String(), "0.0.0.0/0");
  EXPECT_EQ(p.AllowedIPs[1].String(), "::/0");
  EXPECT_EQ(p.Endpoint, (Endpoint{"vpn.example.org", 51820}));
  EXPECT_EQ(p.PersistentKeepalive, 25);
}

TEST(FromWgQuick, Defaults) {
  Config c = mustParse(minimal());
  EXPECT_EQ(c.Interface.MTU, 1420);
  EXPECT_EQ(c.Interface.ListenPort, 0);
  EXPECT_FALSE(c.Interface.TableOff);
  // An absent optional key is the all-zero key, so IsZero doubles as the test for "not set".
  EXPECT_TRUE(c.Interface.ObfsPsk.IsZero());
  ASSERT_EQ(c.Peers.size(), 1u);
  EXPECT_TRUE(c.Peers[0].PresharedKey.IsZero());
  EXPECT_TRUE(c.Peers[0].Endpoint.IsEmpty());
  EXPECT_EQ(c.Peers[0].PersistentKeepalive, 0);
}

// Single-value results of one key line, each parsed in a minimal text.
TEST(FromWgQuick, ValueForms) {
  // iface and peer are the extra lines for the two sections of the minimal text, and check
  // receives the Config parsed from it.
  struct Case {
    std::string iface, peer;
    std::function<void(const Config&)> check;
  };
  // A single-value key given twice keeps the last value, so the MTU row tries both ends of the
  // range, 576 and 65535, and ends with 65535. Words and numbers other than "off" leave TableOff
  // unset. A leading plus sign is accepted in numbers, and a comment may follow a value without a
  // blank between them.
  const Case cases[] = {
      {"address = 10.0.0.2\n", "",
       [](const Config& c) { EXPECT_EQ(c.Interface.Addresses.at(0).String(), "10.0.0.2/32"); }},
      {"address = fd00::2\n", "",
       [](const Config& c) { EXPECT_EQ(c.Interface.Addresses.at(0).String(), "fd00::2/128"); }},
      {"address = ::ffff:10.0.0.2/24\n", "",
       [](const Config& c) {
         // The mapped address is stored in 4 bytes, so the 24 counts bits of the IPv4 address and
         // not of the 16-byte form.
         EXPECT_EQ(c.Interface.Addresses.at(0).IP.size(), 4u);
         EXPECT_EQ(c.Interface.Addresses.at(0).String(), "10.0.0.2/24");
       }},
      {"address = 10.0.0.2/24\naddress = 10.0.1.2/24\n", "",
       [](const Config& c) {
         EXPECT_EQ(c.Interface.Addresses.size(), 2u);
       }},  // a list key given twice extends
      {"mtu = 576\nmtu = 65535\n", "", [](const Config& c) { EXPECT_EQ(c.Interface.MTU, 65535); }},
      {"table = auto\n", "", [](const Config& c) { EXPECT_FALSE(c.Interface.TableOff); }},
      {"table = main\n", "", [](const Config& c) { EXPECT_FALSE(c.Interface.TableOff); }},
      {"table = 4294967295\n", "", [](const Config& c) { EXPECT_FALSE(c.Interface.TableOff); }},
      {"h1 = 4294967295\nh2 = 0-4294967295\n", "",
       [](const Config& c) { EXPECT_EQ(c.Interface.ResponsePacketMagicHeader, "0-4294967295"); }},
      {"i1 =\ni3 = <r 5>\nj2 =\nitime =\n", "",
       [](const Config& c) {
         // For packet and itime keys an empty value means "not set" and is passed over, whereas a
         // key such as Jc is refused when empty.
         EXPECT_EQ(c.Interface.IPackets.size(), 1u);
         EXPECT_EQ(c.Interface.IPackets.at("i3"), "<r 5>");
         EXPECT_TRUE(c.Interface.JPackets.empty());
         EXPECT_EQ(c.Interface.ITime, 0u);
       }},
      {"itime = 4294967295\n", "", [](const Config& c) { EXPECT_EQ(c.Interface.ITime, 4294967295u); }},
      {"jc = +5\n", "", [](const Config& c) { EXPECT_EQ(c.Interface.JunkPacketCount, 5); }},
      {"", "persistentkeepalive = off\n",
       [](const Config& c) { EXPECT_EQ(c.Peers[0].PersistentKeepalive, 0); }},
      {"", "persistentkeepalive = 65535\n",
       [](const Config& c) { EXPECT_EQ(c.Peers[0].PersistentKeepalive, 65535); }},
      {"", "endpoint = [fe80::1%3]:51820\n",
       [](const Config& c) {
         // The brackets only separate host from port in the text. The stored host goes without
         // them and keeps its zone.
         EXPECT_EQ(c.Peers[0].Endpoint, (Endpoint{"fe80::1%3", 51820}));
       }},
      {"", "endpoint = [2001:db8::1]:0\n",
       [](const Config& c) {
         EXPECT_EQ(c.Peers[0].Endpoint, (Endpoint{"2001:db8::1", 0}));
       }},
      {"", "endpoint = 192.0.2.1:51820#comment\n",
       [](const Config& c) {
         EXPECT_EQ(c.Peers[0].Endpoint, (Endpoint{"192.0.2.1", 51820}));
       }},
      {"", "allowedips = 10.0.0.1/8\n",  // host bits are kept as written
       [](const Config& c) { EXPECT_EQ(c.Peers[0].AllowedIPs.at(0).String(), "10.0.0.1/8"); }},
      {"", "ALLOWEDIPS=10.0.0.0/8,  192.168.0.0/16\n",
       [](const Config& c) { EXPECT_EQ(c.Peers[0].AllowedIPs.size(), 2u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iface + c.peer);
    // Each row gets a fresh parse, so values set by one row can't reach the next.
    c.check(mustParse(minimal(c.iface, c.peer)));
  }
}

TEST(FromWgQuick, SectionsAndHeaders) {
  // Header case does not matter; a peer before the interface section still
  // counts, and repeated interface sections fill the same record.
  std::string text = "[PEER]\npublickey = " + B64(2) + "\n[INTERFACE]\nprivatekey = " + B64(1) +
                     "\n[peer]\npublickey = " + B64(3) + "\n[Interface]\nlistenport = 7\n";
  Config c = mustParse(text);
  ASSERT_EQ(c.Peers.size(), 2u);
  // Peers keep the order of the text, including the one that stands before the interface section.
  EXPECT_EQ(c.Peers[0].PublicKey, FilledKey(2));
  EXPECT_EQ(c.Peers[1].PublicKey, FilledKey(3));
  // The second interface section sets only the port, and the private key from the first one must
  // survive it.
  EXPECT_EQ(c.Interface.PrivateKey, FilledKey(1));
  EXPECT_EQ(c.Interface.ListenPort, 7);
}

TEST(DeduplicateNetworkEntries, KeepsFirstOccurrenceInOrder) {
  Config c = mustParse(
      minimal("address = 10.0.0.2/24, 10.0.0.2/24, fd00::2\ndns = 1.1.1.1, 8.8.8.8, 1.1.1.1, a, a\n",
              "allowedips = 10.0.0.0/8, 10.0.0.0/8, 192.168.0.0/16, 10.0.0.0/16\n"));
  // Works on the Config in place, for the interface and for its peers.
  c.DeduplicateNetworkEntries();
  ASSERT_EQ(c.Interface.Addresses.size(), 2u);
  EXPECT_EQ(c.Interface.Addresses[0].String(), "10.0.0.2/24");
  EXPECT_EQ(c.Interface.Addresses[1].String(), "fd00::2/128");
  ASSERT_EQ(c.Interface.DNS.size(), 2u);
  EXPECT_EQ(IPString(c.Interface.DNS[1]), "8.8.8.8");
  EXPECT_EQ(c.Interface.DNSSearch.size(), 2u);  // search domains are left alone
  std::vector<std::string> allowed;
  for (const auto& a : c.Peers[0].AllowedIPs) allowed.push_back(a.String());
  EXPECT_EQ(allowed, (std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16", "10.0.0.0/16"}));
}

TEST(TunnelNameIsValid, Names) {
  struct Case {
    std::string name;
    bool valid;
  };
  // 32 characters is the longest valid name. Windows device names such as con, nul, com1 and lpt9
  // are refused in upper or lower case, but only as the whole name, so "comx" and "com10" pass.
  // Blanks, tabs, slashes and letters outside ASCII are refused.
  const Case cases[] = {
      {"tavrio-tunnel", true}, {"a", true},      {"A_b=c+d.e-f", true}, {std::string(32, 'x'), true},
      {"comx", true},          {"com10", true},  {"", false},           {std::string(33, 'x'), false},
      {"with space", false},   {"com1", false},  {"CON", false},        {"Lpt9", false},
      {"nul", false},          {"tab\t", false}, {"ünï", false},        {"a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TunnelNameIsValid(c.name), c.valid) << c.name;
}

}  // namespace
}  // namespace tavrio::conf
