/*
 * Checks how a parsed configuration becomes the key=value text for the tunnel device, and how
 * endpoint hosts are resolved on the way. Texts go through FromWgQuick, then ToUAPI takes the
 * Config and a Resolver. A fake resolver answers from memory and records lookups and sleeps, so
 * the retry rules of resolveHostname can be counted without waiting. The last test asks the system
 * resolver, with literals and localhost only.
 */
#include "conf/uapi_writer.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "base/log.h"
#include "conf/parser.h"
#include "unit/conf/test_keys.h"
#include "support/log_capture.h"

namespace tavrio::conf {
namespace {

using namespace std::chrono_literals;
using testing::B64;
using testing::FilledKey;

// A resolver that answers from a table, or from a scripted list of outcomes,
// and counts sleeps instead of sleeping.
class fakeResolver : public Resolver {
 public:
  std::map<std::string, std::string> table;
  std::deque<Result<std::string>> script;  // consumed first when not empty
  // An hour is well past the first minutes after boot, in which more retries are allowed, so a
  // test must lower it to get those rules.
  std::chrono::milliseconds uptime = 1h;
  // Matters for "host not found" shortly after boot: only without a connection is that failure
  // retried.
  bool connected = true;
  int lookups = 0;
  std::vector<std::chrono::milliseconds> sleeps;

  // Each call counts, whether it succeeds or not. A scripted outcome is returned whatever the host
  // is; once the script is empty the table decides, and a host missing there is "not found".
  Result<std::string> LookupOnce(const std::string& host) override {
    ++lookups;
    if (!script.empty()) {
      // Copied out first, because pop_front destroys the element.
      auto r = script.front();
      script.pop_front();
      return r;
    }
    auto it = table.find(host);
    if (it != table.end()) return it->second;
    return notFound();
  }
  std::chrono::milliseconds Uptime() override { return uptime; }
  bool InternetConnected() override { return connected; }
  // Only records the wait. The longest case here has 39 waits of 4 seconds, more than two and a
  // half minutes of real time.
  void Sleep(std::chrono::milliseconds d) override { sleeps.push_back(d); }

  // The kind in the payload is what sets the failures apart for the retry rules; the text is what
  // a caller finally sees.
  static Error notFound() {
    return Error::WithPayload("No such host is known.", ResolveFailure{ResolveFailure::kHostNotFound, 11001});
  }
  static Error temporary() {
    return Error::WithPayload("temporary failure", ResolveFailure{ResolveFailure::kTemporary, 11002});
  }
  static Error other() { return Error::WithPayload("refused", ResolveFailure{ResolveFailure::kOther, 1}); }
};

Config parse(const std::string& text) {
  auto c = FromWgQuick(text, "t");
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? *c : Config{};
}

const std::string kIface = "[Interface]\nPrivateKey = " + B64(1) + "\n";
const std::string kPeer = "[Peer]\nPublicKey = " + B64(2) + "\n";

TEST(ToUAPI, MinimalConfigurationGivesFourLines) {
  fakeResolver r;
  auto text = ToUAPI(parse(kIface + kPeer), r);
  ASSERT_TRUE(text.ok());
  // Keys are written in hex here, although the configuration text holds them in base64. The
  // keepalive line appears even when the interval is 0.
  EXPECT_EQ(*text, "private_key=" + FilledKey(1).HexString() + "\nreplace_peers=true\npublic_key=" +
                       FilledKey(2).HexString() + "\npersistent_keepalive_interval=0\n");
  // The peer has no endpoint, so there is nothing to resolve.
  EXPECT_EQ(r.lookups, 0);
}

TEST(ToUAPI, FullConfigurationInOrder) {
  fakeResolver r;
  // The second answer is a scoped IPv6 address, which must end up in brackets with its scope
  // before the port.
  r.table = {{"vpn.example.org", "198.51.100.7"}, {"v6.example.org", "fe80::1%5"}};
  // Address, DNS, MTU, Table and PostUp are set here although none of them may appear in the
  // output.
  Config c =
      parse(kIface + "ListenPort = 51820\nObfsPsk = " + B64(9) +
            "\nJc = 4\nJmin = 40\nJmax = 70\nS1 = 15\nS2 = 18\nS3 = 20\nS4 = 23\n"
            "H1 = 100-200\nH2 = 2\nH3 = 3\nH4 = 4\nI1 = <r 5>\n"
            "Address = 10.8.0.2/32\nDNS = 1.1.1.1\nMTU = 1280\nTable = off\nPostUp = x\n" +
            kPeer + "PresharedKey = " + B64(3) +
            "\nEndpoint = vpn.example.org:51820\nPersistentKeepalive = 25\nAllowedIPs = 0.0.0.0/0, ::/0\n"
            "[Peer]\nPublicKey = " +
            B64(4) + "\nEndpoint = v6.example.org:443\n");
  auto text = ToUAPI(c, r);
  ASSERT_TRUE(text.ok()) << text.error().Text();
  // Compares the whole text, so the order counts: interface lines come first, then replace_peers
  // once, then one block per peer that opens with its public key. The second peer has no allowed
  // IPs and therefore gets neither replace_allowed_ips nor allowed_ip lines.
  EXPECT_EQ(*text, "private_key=" + FilledKey(1).HexString() +
                       "\nlisten_port=51820\n"
                       "obfs_psk=" +
                       FilledKey(9).HexString() +
                       "\njc=4\njmin=40\njmax=70\ns1=15\ns2=18\ns3=20\ns4=23\n"
                       "h1=100-200\nh2=2\nh3=3\nh4=4\ni1=<r 5>\n"
                       "replace_peers=true\n"
                       "public_key=" +
                       FilledKey(2).HexString() + "\npreshared_key=" + FilledKey(3).HexString() +
                       "\nendpoint=198.51.100.7:51820\n"
                       "persistent_keepalive_interval=25\n"
                       "replace_allowed_ips=true\nallowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"
                       "public_key=" +
                       FilledKey(4).HexString() +
                       "\nendpoint=[fe80::1%5]:443\n"
                       "persistent_keepalive_interval=0\n");
}

TEST(ToUAPI, OptionalLinesAppearOnlyWhenSet) {
  struct Case {
    std::string extra;
    std::vector<std::string> present, absent;
  };
  // A zero for Jc or S1 counts as not set, but "H1 = 0" is written, because magic headers are kept
  // as text and "0" is not empty. The 43 letters and one padding sign are the base64 form of 32
  // zero bytes.
  const Case cases[] = {
      {"ListenPort = 0\n", {}, {"listen_port="}},
      {"ListenPort = 51820\n", {"\nlisten_port=51820\n"}, {}},
      {"ObfsPsk = " + std::string(43, 'A') + "=\n", {}, {"obfs_psk="}},  // all zero
      {"Jc = 0\nS1 = 0\nH1 = 0\n", {"\nh1=0\n"}, {"jc=", "s1="}},
      // j1..j3 and itime stay out: the device refuses those keys.
      {"J1 = <b 0x01>\nJ2 = <b 0x02>\nJ3 = <b 0x03>\nItime = 60\nI1 = a\nI2 = b\n",
       {"\ni1=a\n", "\ni2=b\n"},
       {"j1=", "j2=", "j3=", "itime="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    fakeResolver r;
    auto text = ToUAPI(parse(kIface + c.extra + kPeer), r);
    ASSERT_TRUE(text.ok());
    // The expected pieces include the newlines around them and so match whole lines, while the
    // unwanted ones are bare key names that match with any value.
    for (const auto& p : c.present) EXPECT_NE(text->find(p), std::string::npos) << p << " in\n" << *text;
    for (const auto& a : c.absent) EXPECT_EQ(text->find(a), std::string::npos) << a << " in\n" << *text;
  }
}

TEST(ToUAPI, NoPeersMeansNoReplacePeers) {
  fakeResolver r;
  auto text = ToUAPI(parse(kIface), r);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "private_key=" + FilledKey(1).HexString() + "\n");
}

TEST(ToUAPI, ResolutionFailureLeavesNoText) {
  fakeResolver r;
  r.script = {fakeResolver::other()};
  // The resolver's error comes back without added context, and the lines before the endpoint are
  // not handed out as a partial text.
  auto text = ToUAPI(parse(kIface + kPeer + "Endpoint = nowhere.invalid:1\n"), r);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Text(), "refused");
}

// Runs resolveHostname against scripted failures and checks the result, the number of lookups and
// each wait. Two things decide about a retry: the kind of failure and, for "not found", whether
// the machine has just started and is still offline. The log is captured over all rows and
// searched at the end for both retry messages.
TEST(resolveHostname, RetryRules) {
  using F = fakeResolver;
  auto logged = std::make_shared<tavrio::testing::LogCapture>();
  log::SetOutput(logged);
  log::SetTimestamps(false);
  struct Case {
    const char* what;
    std::chrono::milliseconds uptime;
    bool connected;
    std::vector<Error> failures;  // outcomes before a success (empty: succeed at once)
    bool succeedAfter;            // succeed once the failures are used up
    int wantLookups;
    bool wantOK;
  };
  // 50 is more than the 40 lookups any row expects, so the script can't run out and fall back to
  // the table.
  std::vector<Error> tempTimes50(50, F::temporary());
  std::vector<Error> notFoundTimes50(50, F::notFound());
  // A temporary failure gets 10 tries in all, or 40 when the up-time is 4 minutes or less. "Not
  // found" is retried only in that early time and without a connection, and other errors are final
  // at once.
  const Case cases[] = {
      {"success at once", 1h, true, {}, true, 1, true},
      {"temporary then success", 1h, true, {F::temporary(), F::temporary()}, true, 3, true},
      {"temporary until tries run out, long up-time", 1h, true, tempTimes50, false, 10, false},
      {"temporary until tries run out, shortly after boot", 1min, true, tempTimes50, false, 40, false},
      {"boundary: exactly 4 minutes counts as shortly after boot", 4min, true, tempTimes50, false, 40, false},
      {"not found, long up-time: no retry", 1h, false, {F::notFound()}, true, 1, false},
      {"not found after boot with a connection: no retry", 1min, true, {F::notFound()}, true, 1, false},
      {"not found after boot without a connection: retried",
       1min,
       false,
       {F::notFound(), F::notFound()},
       true,
       3,
       true},
      {"not found after boot without a connection, to the end", 1min, false, notFoundTimes50, false, 40,
       false},
      {"other error: no retry", 1min, false, {F::other()}, true, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    F r;
    r.uptime = c.uptime;
    r.connected = c.connected;
    for (const auto& e : c.failures) r.script.push_back(e);
    // Queued in the rows without a retry as well: a wrong second lookup would then succeed and
    // show up in both the result and the count.
    if (c.succeedAfter) r.script.push_back(std::string("192.0.2.9"));
    auto got = resolveHostname(r, "host");
    EXPECT_EQ(got.ok(), c.wantOK);
    if (got.ok()) {
      EXPECT_EQ(*got, "192.0.2.9");
    }
    EXPECT_EQ(r.lookups, c.wantLookups);
    // Waits fall between lookups, with none after the last: 40 lookups make 39 waits, and a single
    // lookup none.
    ASSERT_EQ(r.sleeps.size(), static_cast<size_t>(c.wantLookups - 1));
    for (auto s : r.sleeps) EXPECT_EQ(s, 4s);
  }
  // Gives the log its normal output back. The captured text stays readable because this test holds
  // its own pointer to it.
  log::Reset();
  EXPECT_NE(logged->get().find("Temporary DNS error when resolving host, sleeping for 4 seconds\n"),
            std::string::npos);
  EXPECT_NE(
      logged->get().find("Host not found when resolving host, but no Internet connection available, sleeping "
                        "for 4 seconds\n"),
      std::string::npos);
}

// The system resolver on inputs that never leave the machine.
TEST(SystemResolver, LiteralAndLocalNames) {
  struct Case {
    const char* host;
    const char* want;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"fe80::1%1", "fe80::1%1"},  // scope kept as its number
      {"localhost", "127.0.0.1"},  // IPv4 preferred over ::1
  };
  for (const auto& c : cases) {
    auto got = SystemResolver().LookupOnce(c.host);
    ASSERT_TRUE(got.ok()) << c.host << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.host;
  }
  EXPECT_GT(SystemResolver().Uptime(), 0ms);
}

}  // namespace
}  // namespace tavrio::conf
