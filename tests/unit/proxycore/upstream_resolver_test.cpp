/*
 * Runs the resolver against a small DNS server on loopback that answers from its own thread, while
 * the resolver works on the test's event loop. A test starts its lookups, turns the loop with
 * RunUntil until a condition holds, then inspects what the callbacks stored. The hook passed to
 * the resolver sees its sockets, records their address family and can refuse them. Further tests
 * cover which nameserver texts are accepted and an outbound that finds its server by name through
 * the resolver.
 */
#include "proxycore/dns/upstream_resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <map>
#include <mutex>

#include "proxycore/dns/nameserver.h"
#include "proxycore/outbound/endpoint.h"
#include "unit/proxycore/outbound_harness.h"

namespace tavrio::proxycore::dns {
namespace {

using namespace proxycore::testing;  // NOLINT(google-build-using-namespace): the harness
using std::chrono::milliseconds;

// A DNS server on a loopback UDP port: A and AAAA answers from a table,
// NXDOMAIN for other names, and no answer at all for names it must ignore.
class DnsResponder {
 public:
  DnsResponder(std::map<std::string, std::vector<std::string>> table, std::vector<std::string> silent = {})
      : table_(std::move(table)), silent_(std::move(silent)) {
    // Binding comes before the thread starts: Serve polls fd_ at once, and callers read port() as
    // soon as the constructor returns.
    fd_ = BoundSocket(SOCK_DGRAM, port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~DnsResponder() {
    // The thread uses the members, so it must be joined before they are destroyed.
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return port_; }
  int queries() const { return queries_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_.Get(), POLLIN, 0};
      // The 20 ms limit lets an idle server notice stop_; with an endless wait the destructor's
      // join would hang.
      if (::poll(&p, 1, 20) > 0) Answer();
    }
  }
  // Handles one datagram. The reply starts as a copy of the query's header and question, so its ID
  // and question match what was asked, and the flags and counts are then overwritten in place.
  void Answer() {
    uint8_t q[512];
    sockaddr_storage from{};
    socklen_t flen = sizeof from;
    const ssize_t n = ::recvfrom(fd_.Get(), q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    // The smallest question needs 17 bytes: a 12-byte header, one byte for an empty name, two for
    // the type and two for the class.
    if (n < 17) return;
    // Counted before the name is examined, so queries that get no answer count too.
    ++queries_;
    std::string name;
    size_t p = 12;
    // A name is a run of labels, each led by its length, ending at a zero byte: 4 "both" 4 "test"
    // 0 becomes "both.test".
    while (p < static_cast<size_t>(n) && q[p] != 0) {
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<char*>(q + p + 1), q[p]);
      p += q[p] + 1U;
    }
    p += 1;
    if (p + 4 > static_cast<size_t>(n)) return;
    const int qtype = q[p] << 8 | q[p + 1];
    // p now stands just past the type and class, so the copy below leaves out whatever the query
    // carried after its question.
    p += 4;
    if (std::find(silent_.begin(), silent_.end(), name) != silent_.end()) return;
    std::vector<uint8_t> r(q, q + p);
    const auto it = table_.find(name);
    std::vector<std::vector<uint8_t>> answers;
    if (it != table_.end()) {
      for (const auto& text : it->second) {
        auto ip = ParseIP(text);
        // Type 1 asks for IPv4 and 28 for IPv6. A known name with no address of the wanted family
        // gets a successful reply with zero answers, not NXDOMAIN; six.test asked for type 1 is
        // such a case.
        if (ip && ((qtype == 1 && ip->size() == 4) || (qtype == 28 && ip->size() == 16)))
          answers.push_back(*ip);
      }
    }
    // Marks the message as a response with recursion desired; the low four bits of the next byte
    // are the result code, 3 for NXDOMAIN and 0 for success.
    r[2] = 0x81;
    r[3] = it == table_.end() ? 0x83 : 0x80;  // NXDOMAIN for unknown names
    r[6] = 0;
    r[7] = static_cast<uint8_t>(answers.size());
    // The authority and additional counts must be zero, because no such records follow.
    r[8] = r[9] = r[10] = r[11] = 0;
    for (const auto& a : answers) {
      // 0xc0 0x0c is a compressed name pointing back to offset 12, where the question's name
      // begins. Then come the type, class 1, a lifetime of 60 seconds and the address length.
      const uint8_t rr[] = {0xc0, 0x0c, 0, static_cast<uint8_t>(qtype),   0, 1, 0, 0,
                            0,    60,   0, static_cast<uint8_t>(a.size())};
      r.insert(r.end(), rr, rr + sizeof rr);
      r.insert(r.end(), a.begin(), a.end());
    }
    ::sendto(fd_.Get(), r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
  }

  std::map<std::string, std::vector<std::string>> table_;
  std::vector<std::string> silent_;
  UniqueFd fd_;
  uint16_t port_ = 0;
  // Atomic because the test's thread and the serving thread both use them.
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

TEST(NameserverTest, PlainAndUDPAddressesOnly) {
  struct Case {
    std::string text;
    std::string ip;  // empty: refused
    uint16_t port;
  };
  // An IPv6 address has colons of its own, so a port can follow only after brackets: 2001:db8::1
  // gets port 53, [2001:db8::1]:5353 gets 5353. An empty or out-of-range port is refused rather
  // than replaced by 53.
  const Case cases[] = {
      {"1.1.1.1", "1.1.1.1", 53},
      {"1.1.1.1:5353", "1.1.1.1", 5353},
      {"udp://8.8.8.8", "8.8.8.8", 53},
      {"udp://8.8.8.8:54", "8.8.8.8", 54},
      {"2001:db8::1", "2001:db8::1", 53},
      {"[2001:db8::1]", "2001:db8::1", 53},
      {"udp://[2001:db8::1]:5353", "2001:db8::1", 5353},
      {"tls://1.1.1.1:853", "", 0},
      {"https://1.1.1.1/dns-query", "", 0},
      {"tcp://1.1.1.1", "", 0},
      {"quic://dns.example", "", 0},
      {"dhcp://system", "", 0},
      {"dns.google", "", 0},
      {"udp://dns.google:53", "", 0},
      {"1.1.1.1:0", "", 0},
      {"1.1.1.1:65536", "", 0},
      {"1.1.1.1:", "", 0},
      {"[2001:db8::1]53", "", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    auto ns = ParseNameserver(c.text);
    if (c.ip.empty()) {
      ASSERT_FALSE(ns.ok()) << c.text;
      EXPECT_EQ(ns.error().Text(),
                "nameserver \"" + c.text + "\" is not supported (only plain or udp:// IP addresses)");
      continue;
    }
    ASSERT_TRUE(ns.ok()) << c.text << ": " << ns.error().Text();
    EXPECT_EQ(IPText(ns->ip), c.ip) << c.text;
    EXPECT_EQ(ns->port, c.port) << c.text;
  }
}

// The resolver keeps using the fixture's loop and a hook that captures the fixture. Tests hold it
// in a local variable, so it is destroyed before both.
class UpstreamResolverTest : public ::testing::Test {
 protected:
  UpstreamResolverTest()
      : dns({{"both.test", {"2001:db8::7", "192.0.2.7", "192.0.2.8"}}, {"six.test", {"2001:db8::6"}}},
            {"silent.test"}) {}

  // A failed Create is recorded here and returned as null, so callers must check the pointer
  // before using it.
  std::unique_ptr<UpstreamResolver> Make(const std::string& nameserver) {
    auto r = UpstreamResolver::Create(*holder.loop, {nameserver}, [this](int fd, int family) -> Status {
      protectedFamilies.push_back(family);
      EXPECT_GE(fd, 0);
      if (refuse) return Error("no uplink");
      return {};
    });
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? std::move(*r) : nullptr;
  }

  DnsResponder dns;
  LoopHolder holder;
  std::vector<int> protectedFamilies;
  bool refuse = false;
};

TEST_F(UpstreamResolverTest, AnswersFailuresAndTimeouts) {
  struct Case {
    std::string name;
    std::vector<std::string> want;  // addresses, IPv4 first
    std::string err;
  };
  // An address family with no records must not fail the lookup as long as the other one has some,
  // which is what six.test shows.
  const Case cases[] = {
      {"both.test", {"192.0.2.7", "192.0.2.8", "2001:db8::7"}, ""},
      {"six.test", {"2001:db8::6"}, ""},
      {"missing.test", {}, "Domain name not found"},
      // Answered by nobody: only the loop's timers can end it.
      {"silent.test", {}, "Timeout while contacting DNS servers"},
  };
  // Both ways of writing a plain nameserver; all lookups at once.
  for (const std::string prefix : {"udp://", ""}) {
    // The previous round's resolver was local to the loop body, so it is already gone when the
    // holder is reset.
    holder.Reset();
    protectedFamilies.clear();
    auto resolver = Make(prefix + "127.0.0.1:" + std::to_string(dns.port()));
    ASSERT_TRUE(resolver);
    std::map<std::string, Result<OutboundEnv::Addresses>> got;
    // True while the lookups are being started, so a callback that runs before Resolve returns
    // fails the test.
    bool inside = true;
    for (const auto& c : cases) {
      resolver->Resolve(c.name, [&, name = c.name](Result<OutboundEnv::Addresses> r) {
        EXPECT_FALSE(inside) << name << ": answered from inside Resolve";
        got.emplace(name, std::move(r));
      });
    }
    inside = false;
    ASSERT_TRUE(RunUntil(*holder.loop, [&] { return got.size() == std::size(cases); }));
    for (const auto& c : cases) {
      const auto& r = got.at(c.name);
      if (!c.err.empty()) {
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().Text(), c.err) << c.name;
        continue;
      }
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
      std::vector<std::string> texts;
      for (const auto& ip : *r) texts.push_back(IPText(ip));
      EXPECT_EQ(texts, c.want) << c.name;
    }
    EXPECT_FALSE(protectedFamilies.empty());
    for (int f : protectedFamilies) EXPECT_EQ(f, AF_INET);
  }
}

TEST_F(UpstreamResolverTest, RefusedSocketFailsTheLookupWithTheReason) {
  refuse = true;
  auto resolver = Make("127.0.0.1:" + std::to_string(dns.port()));
  ASSERT_TRUE(resolver);
  // The placeholder error differs from the hook's text, so the search for "no uplink" can't
  // succeed by accident.
  Result<OutboundEnv::Addresses> got = Error("not called");
  bool called = false;
  resolver->Resolve("both.test", [&](Result<OutboundEnv::Addresses> r) {
    got = std::move(r);
    called = true;
  });
  ASSERT_TRUE(RunUntil(*holder.loop, [&] { return called; }));
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Text().find("no uplink"), std::string::npos) << got.error().Text();
  // Once the hook refuses the socket, no query may go out on it.
  EXPECT_EQ(dns.queries(), 0);
}

TEST_F(UpstreamResolverTest, DestroyedWithLookupsRunningCallsNothing) {
  auto resolver = Make("127.0.0.1:" + std::to_string(dns.port()));
  ASSERT_TRUE(resolver);
  bool called = false;
  resolver->Resolve("silent.test", [&](Result<OutboundEnv::Addresses>) { called = true; });
  resolver->Resolve("both.test", [&](Result<OutboundEnv::Addresses>) { called = true; });
  // One pending lookup would time out and the other would be answered. The loop is turned after
  // the resolver is gone, so a callback still reached from it would set called.
  resolver.reset();
  ASSERT_TRUE(RunUntil(
      *holder.loop, [] { return true; }, milliseconds(100)));
  EXPECT_FALSE(called);
}

TEST_F(UpstreamResolverTest, OutboundsReachNamesThroughIt) {
  TcpServer server(Echo);
  // The fixture's own server has no entry for echo.test, so this test runs a second one.
  DnsResponder local(std::map<std::string, std::vector<std::string>>{{"echo.test", {"127.0.0.1"}}});
  auto resolver = Make("127.0.0.1:" + std::to_string(local.port()));
  ASSERT_TRUE(resolver);
  OutboundEnv env;
  env.loop = holder.loop.get();
  env.resolve = resolver->AsEnvResolve();
  config::Proxy direct;
  direct.type = config::ProxyType::Direct;
  auto out = MakeOutbound(direct, env);
  // Declared before the stream, so it outlives the stream that reports to it.
  StreamRecorder rec;
  // The address is left empty, which forces the outbound to resolve the name. The loop doesn't
  // turn before the write below, so the stream has to hold "ping" until it is connected.
  auto stream = out->OpenStream({"echo.test", {}, server.port()}, rec);
  (void)stream->Write(Bytes("ping"));
  stream->ShutdownWrite();
  // Waiting for an error as well lets a failure show its text instead of running into the time
  // limit.
  ASSERT_TRUE(RunUntil(*holder.loop, [&] { return rec.end || rec.err; }));
  EXPECT_FALSE(rec.err) << rec.err.Text();
  EXPECT_EQ(rec.data, "ping");
}

TEST(UpstreamResolverCreateTest, RefusesNameserversItCannotUse) {
  LoopHolder holder;
  auto r = UpstreamResolver::Create(*holder.loop, {"1.1.1.1", "tls://1.1.1.1:853"}, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(),
            "nameserver \"tls://1.1.1.1:853\" is not supported (only plain or udp:// IP addresses)");
}

}  // namespace
}  // namespace tavrio::proxycore::dns
