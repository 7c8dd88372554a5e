// The engine's inbound side in a network namespace: a real TUN device, lwIP,
// the dispatcher, DNS hijack and auto-route, with outbound doubles that echo
// (tests/integration/proxycore/outbound_doubles.h). The namespace has a dummy
// uplink with a default route, so auto-route has something to go around.
#include "proxycore/engine/engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <fstream>
#include <iostream>
#include <thread>

#include "integration/proxycore/outbound_doubles.h"
#include "integration/proxycore/sockets.h"
#include "netcfg/journal.h"
#include "proxycore/config/parse.h"
#include "proxycore/dns/dns_message.h"
#include "proxycore/log_subscription.h"
#include "unit/netcfg/netns.h"
#include "unit/netcfg/temp_dir.h"

namespace tavrio::testing {
namespace {

using proxycore::Engine;
using proxycore::EngineEnv;

std::string Document(const std::string& device, bool autoRoute = true) {
  return R"({"proxies":[{"name":"px","type":"vless","server":"10.9.0.50","port":443,
      "uuid":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","udp":true}],
    "rules":["DOMAIN-SUFFIX,blocked.test,REJECT","IP-CIDR,203.0.113.66/32,REJECT",
             "DOMAIN,via-proxy.test,px","MATCH,DIRECT"],
    "dns":{"enable":true,"enhanced-mode":"fake-ip","nameserver":["10.9.0.1"]},
    "tun":{"enable":true,"device":")" +
         device + R"(","stack":"gvisor","auto-route":)" + (autoRoute ? "true" : "false") +
         R"(,"dns-hijack":["any:53","tcp://any:53"]}})";
}

class EngineTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!HasFailure()) return;
    std::lock_guard lk(logMu_);
    for (auto& [level, text] : logs_) std::cerr << "engine log " << level << ": " << text << "\n";
  }

  void SetUp() override {
    ASSERT_EQ(ns_.Ip("link add d0 type veth peer name d1"), 0);
    ASSERT_EQ(ns_.Ip("addr add 10.9.0.2/24 dev d0"), 0);
    ASSERT_EQ(ns_.Ip("link set d1 up"), 0);
    ASSERT_EQ(ns_.Ip("link set d0 up"), 0);
    ASSERT_EQ(ns_.Ip("route add default via 10.9.0.1 dev d0"), 0);
    device_ = "tvp" + std::to_string(getpid() % 100000);
  }

  EngineEnv Env() {
    EngineEnv env;
    env.journalDir = dir_.path();
    env.log = [this](int level, const std::string& text) {
      std::lock_guard lk(logMu_);
      logs_.emplace_back(level, text);
    };
    env.makeOutbound = [opened = opened_](
                           const proxycore::config::Proxy& p,
                           const proxycore::OutboundEnv& oe) -> std::unique_ptr<proxycore::Outbound> {
      if (p.type == proxycore::config::ProxyType::Reject) {
        return std::make_unique<RefusingOutbound>(*oe.loop, opened);
      }
      return std::make_unique<EchoOutbound>(p.name, *oe.loop, opened);
    };
    return env;
  }

  Result<std::unique_ptr<Engine>> StartEngine(const std::string& text) {
    auto doc = proxycore::config::ParseDocument(text);
    if (!doc) return doc.error();
    Netns::Enter in(ns_);
    return Engine::Start(std::make_shared<const proxycore::config::Document>(std::move(*doc)), Env());
  }

  std::vector<Opened> OpenedFor(uint16_t port) {
    std::vector<Opened> out;
    for (auto& o : opened_->All()) {
      if (o.dest.port == port) out.push_back(o);
    }
    return out;
  }

  bool LoggedError(const std::string& needle) {
    std::lock_guard lk(logMu_);
    for (auto& [level, text] : logs_) {
      if (level == proxycore::LevelError && text.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  // The fake address the engine's DNS gives `name` (over UDP to any:53).
  std::string FakeAddress(const std::string& name) {
    Netns::Enter in(ns_);
    auto answer = UdpAsk("9.9.9.9", 53, proxycore::dns::BuildQuery(0x1234, name, proxycore::dns::kTypeA));
    if (!answer) return "";
    auto addrs = proxycore::dns::ResponseAddresses(answer->payload);
    if (addrs.size() != 1 || addrs[0].size() != 4) return "";
    return netcfg::IPAddr::FromBytes(AF_INET, addrs[0].data()).String();
  }

  Netns ns_;
  TempDir dir_;
  std::string device_;
  std::shared_ptr<OpenLog> opened_ = std::make_shared<OpenLog>();
  std::mutex logMu_;
  std::vector<std::pair<int, std::string>> logs_;
};

// Megabytes each way at once: the echo's small queue makes both the stream
// (Write says stop) and the stack (send buffer full) push back. An
// application that half-closes right after sending has the outbound's end
// come while the inbound still holds much of the echo for it; the
// connection closes only after every byte of it.
TEST_F(EngineTest, TcpByAddressCarriesBulkDataBothWays) {
  auto engine = StartEngine(Document(device_));
  ASSERT_TRUE(engine.ok()) << engine.error().Text();
  struct Case {
    const char* name;
    size_t size;
    bool halfCloseAfterSending;
    int receiveBuffer;  // 0: the system's
  } cases[] = {{"read back, then half-close", 2 << 20, false, 0},
               {"half-close right after sending", 4 << 20, true, 0},
               // A small window leaves the stack holding the tail when the
               // session lets go of the connection: the stack still needs
               // the application's acknowledgements to send it.
               {"half-close, small receive window", 1 << 20, true, 16 * 1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd fd;
    {
      Netns::Enter in(ns_);
      fd = TcpConnect("203.0.113.10", 7, 10, c.receiveBuffer);
    }
    ASSERT_TRUE(fd.Valid());
    const auto data = Pattern(c.size, 7);
    const auto r = EchoRoundTrip(fd.Get(), data, c.halfCloseAfterSending);
    EXPECT_TRUE(r.sent);
    EXPECT_TRUE(r.back == data) << "got " << r.back.size() << " of " << data.size() << " bytes";
    // The application's FIN reaches the stream, whose end comes back as EOF.
    EXPECT_TRUE(r.endFollowed);
  }

  auto opened = OpenedFor(7);
  ASSERT_EQ(opened.size(), std::size(cases));
  for (const auto& o : opened) {
    EXPECT_EQ(o.proxy, "DIRECT");
    EXPECT_EQ(o.dest.ip, (std::vector<uint8_t>{203, 0, 113, 10}));
    EXPECT_TRUE(o.dest.domain.empty());
  }
}

// A name asked through the hijacked DNS gets a fake address; connecting to it
// reaches the rules and the outbound with the name, not the address.
TEST_F(EngineTest, FakeIpNamesReachRulesAndOutbounds) {
  auto engine = StartEngine(Document(device_));
  ASSERT_TRUE(engine.ok()) << engine.error().Text();
  const std::string addr = FakeAddress("via-proxy.test");
  ASSERT_EQ(addr.rfind("198.18.", 0), 0u) << addr;
  EXPECT_EQ(FakeAddress("VIA-PROXY.test."), addr) << "one address per name";
  EXPECT_NE(FakeAddress("other.test"), addr);

  {
    Netns::Enter in(ns_);
    // DNS over TCP is answered by the engine too.
    UniqueFd dnsFd = TcpConnect("9.9.9.9", 53);
    ASSERT_TRUE(dnsFd.Valid());
    auto q = proxycore::dns::BuildQuery(0x4321, "via-proxy.test", proxycore::dns::kTypeA);
    std::vector<uint8_t> framed{static_cast<uint8_t>(q.size() >> 8), static_cast<uint8_t>(q.size())};
    framed.insert(framed.end(), q.begin(), q.end());
    ASSERT_TRUE(SendAll(dnsFd.Get(), framed));
    auto len = RecvUpTo(dnsFd.Get(), 2);
    ASSERT_EQ(len.size(), 2u);
    auto resp = RecvUpTo(dnsFd.Get(), size_t{len[0]} << 8 | len[1]);
    auto addrs = proxycore::dns::ResponseAddresses(resp);
    ASSERT_EQ(addrs.size(), 1u);
    EXPECT_EQ(netcfg::IPAddr::FromBytes(AF_INET, addrs[0].data()).String(), addr);

    UniqueFd fd = TcpConnect(addr, 8080);
    ASSERT_TRUE(fd.Valid());
    const auto data = Pattern(1000, 3);
    ASSERT_TRUE(SendAll(fd.Get(), data));
    EXPECT_TRUE(RecvUpTo(fd.Get(), data.size()) == data);
  }
  auto opened = OpenedFor(8080);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].proxy, "px");
  EXPECT_EQ(opened[0].dest.domain, "via-proxy.test");
  EXPECT_TRUE(opened[0].dest.ip.empty()) << "a fake address never leaves the engine";
}

TEST_F(EngineTest, UdpIsEchoedFromTheOriginalDestination) {
  auto engine = StartEngine(Document(device_));
  ASSERT_TRUE(engine.ok()) << engine.error().Text();
  Netns::Enter in(ns_);
  const auto payload = Pattern(1200, 9);
  auto answer = UdpAsk("203.0.113.20", 9999, payload);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->payload == payload);
  EXPECT_EQ(answer->from, "203.0.113.20");
  EXPECT_EQ(answer->fromPort, 9999);
  auto opened = OpenedFor(9999);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].udp);
  EXPECT_EQ(opened[0].proxy, "DIRECT");
}

// REJECT by address and by (fake-ip) name: the application sees its
// connection end without data.
TEST_F(EngineTest, RejectedConnectionsAreReset) {
  auto engine = StartEngine(Document(device_));
  ASSERT_TRUE(engine.ok()) << engine.error().Text();
  const std::string blocked = FakeAddress("www.blocked.test");
  ASSERT_FALSE(blocked.empty());
  for (const std::string& target : {std::string("203.0.113.66"), blocked}) {
    Netns::Enter in(ns_);
    UniqueFd fd = TcpConnect(target, 443);
    // The reset may come before connect returns, which then fails.
    if (!fd.Valid()) continue;
    (void)SendAll(fd.Get(), Pattern(100, 1));
    uint8_t b;
    EXPECT_LE(recv(fd.Get(), &b, 1, 0), 0) << target;
  }
  size_t rejected = 0;
  for (auto& o : OpenedFor(443)) rejected += o.proxy == "REJECT";
  EXPECT_EQ(rejected, 2u);
}

// Auto-route: the halves through the TUN, the proxy server around it, all
// journaled; the engine's end takes device, routes and journal away.
TEST_F(EngineTest, AutoRouteIsJournaledAndUndone) {
  const std::string journal = dir_ / (device_ + ".journal");
  {
    auto engine = StartEngine(Document(device_));
    ASSERT_TRUE(engine.ok()) << engine.error().Text();
    const std::string routes = ns_.IpOut("route show");
    EXPECT_NE(routes.find("0.0.0.0/1 dev " + device_), std::string::npos) << routes;
    EXPECT_NE(routes.find("128.0.0.0/1 dev " + device_), std::string::npos) << routes;
    EXPECT_NE(routes.find("10.9.0.50 via 10.9.0.1 dev d0"), std::string::npos) << routes;
    auto j = netcfg::Journal::Open(journal);
    ASSERT_TRUE(j.ok());
    EXPECT_EQ((*j)->Entries().size(), 3u);
  }
  const std::string routes = ns_.IpOut("route show");
  EXPECT_EQ(routes.find("0.0.0.0/1"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("10.9.0.50"), std::string::npos) << routes;
  EXPECT_EQ(ns_.IpOut("link show " + device_), "");
  EXPECT_FALSE(std::ifstream(journal).good());
}

// What a run that died left in the journal is undone at the next start.
TEST_F(EngineTest, StartUndoesWhatACrashedRunLeft) {
  ASSERT_EQ(ns_.Ip("route add 10.9.0.77/32 via 10.9.0.1 dev d0"), 0);
  {
    auto j = netcfg::Journal::Open(dir_ / (device_ + ".journal"));
    ASSERT_TRUE(j.ok());
    Netns::Enter in(ns_);
    netcfg::JournalEntry e;
    e.kind = netcfg::JournalEntry::Kind::Route;
    e.ifname = "d0";
    e.route.dst = *netcfg::IPPrefix::Parse("10.9.0.77/32");
    e.route.gateway = *netcfg::IPAddr::Parse("10.9.0.1");
    e.route.ifindex = if_nametoindex("d0");
    ASSERT_TRUE((*j)->Add(e).ok());
  }
  auto engine = StartEngine(Document(device_, false));
  ASSERT_TRUE(engine.ok()) << engine.error().Text();
  EXPECT_EQ(ns_.IpOut("route show").find("10.9.0.77"), std::string::npos);
}

// A TUN that cannot be made: the error and an error-level log line say
// "TUN", and nothing is left behind.
TEST_F(EngineTest, TunFailureIsReportedAndLeavesNothing) {
  ASSERT_EQ(ns_.Ip("link add " + device_ + " type veth peer name " + device_ + "p"),
            0);  // the name is taken by a non-TUN link
  auto engine = StartEngine(Document(device_));
  ASSERT_FALSE(engine.ok());
  EXPECT_NE(engine.error().Text().find("TUN"), std::string::npos) << engine.error().Text();
  EXPECT_TRUE(LoggedError("TUN"));
  EXPECT_EQ(ns_.IpOut("route show").find("0.0.0.0/1"), std::string::npos);
  // A second engine can start once the name is free: the first left no inbound running.
  ASSERT_EQ(ns_.Ip("link del " + device_), 0);
  auto again = StartEngine(Document(device_));
  EXPECT_TRUE(again.ok()) << again.error().Text();
}

// With an IPv6 uplink, IPv6 is routed into the TUN and carried like IPv4.
TEST_F(EngineTest, IPv6TcpAndUdp) {
  ASSERT_EQ(ns_.Ip("-6 addr add fd00:9::2/64 dev d0 nodad"), 0);
  ASSERT_EQ(ns_.Ip("-6 route add default via fd00:9::1 dev d0"), 0);
  auto engine = StartEngine(Document(device_));
  ASSERT_TRUE(engine.ok()) << engine.error().Text();
  EXPECT_NE(ns_.IpOut("-6 route show").find("::/1 dev " + device_), std::string::npos);

  Netns::Enter in(ns_);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(7);
  inet_pton(AF_INET6, "2001:db8::10", &sa.sin6_addr);
  UniqueFd fd(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  SetTimeouts(fd.Get(), 10);
  ASSERT_EQ(connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << strerror(errno);
  const auto data = Pattern(300000, 5);
  std::thread writer([&] { EXPECT_TRUE(SendAll(fd.Get(), data)); });
  EXPECT_TRUE(RecvUpTo(fd.Get(), data.size()) == data);
  writer.join();

  UniqueFd u(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  SetTimeouts(u.Get(), 5);
  sa.sin6_port = htons(9999);
  const std::vector<uint8_t> payload = {1, 2, 3, 4};
  ASSERT_EQ(sendto(u.Get(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
            4);
  uint8_t buf[16];
  sockaddr_in6 from{};
  socklen_t len = sizeof from;
  ASSERT_EQ(recvfrom(u.Get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len), 4);
  EXPECT_EQ(std::memcmp(&from.sin6_addr, &sa.sin6_addr, 16), 0);

  bool tcpSeen = false;
  for (auto& o : OpenedFor(7)) tcpSeen |= o.dest.ip.size() == 16;
  EXPECT_TRUE(tcpSeen);
}

// A thousand connections open at once, each echoing its own bytes.
TEST_F(EngineTest, AThousandConcurrentConnections) {
  auto engine = StartEngine(Document(device_));
  ASSERT_TRUE(engine.ok()) << engine.error().Text();
  std::vector<UniqueFd> fds;
  {
    Netns::Enter in(ns_);
    // 203.0.113.100-199: clear of the addresses the rules reject.
    fds = ConnectMany(1000, [](int i) {
      return V4("203.0.113." + std::to_string(100 + i % 100), static_cast<uint16_t>(10000 + i));
    });
  }
  EXPECT_EQ(EchoEach(fds, 4096), 1000);
}

}  // namespace
}  // namespace tavrio::testing
