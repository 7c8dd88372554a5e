// The whole path in two namespaces: the VLESS tunnel manager with the real
// proxy core in a "client" namespace, connected by a veth pair to a "server"
// namespace that runs an HTTP server, a UDP echo and a nameserver on an
// address off the shared subnet (10.91.0.1, routed through the server), so
// that the client reaches it only through the TUN. Applications in the
// client use a resolver address (9.9.9.9) that only the engine's DNS hijack
// answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <iostream>
#include <optional>

#include "base/context.h"
#include "fakes/test_tls.h"
#include "http/transport.h"
#include "integration/proxycore/path_servers.h"
#include "integration/proxycore/sockets.h"
#include "netcfg/linux/netlink_configurator.h"
#include "proxycore/engine_core.h"
#include "support/listening_port.h"
#include "support/spawn.h"
#include "unit/netcfg/netns.h"
#include "unit/netcfg/temp_dir.h"
#include "vless/manager.h"

namespace tavrio::testing {
namespace {

constexpr const char* kService = "10.91.0.1";
constexpr const char* kUUID = "6ba85e2c-1f3d-4a1b-9c0e-7f215d4483a9";

// The test VLESS server on 10.90.0.1 in the server namespace; it knows the
// service as web.test, so destinations sent by name reach it. Stopped on
// destruction.
class VLESSServer {
 public:
  VLESSServer(const Netns& ns, std::vector<std::string> options) {
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> args = {VLESS_TEST_SERVER,
                                     "--uuid",
                                     kUUID,
                                     "--listen",
                                     "10.90.0.1",
                                     "--host",
                                     std::string("web.test=") + kService};
    args.insert(args.end(), options.begin(), options.end());
    {
      Netns::Enter in(ns);
      pid_ = SpawnWith(args, {}, {{out[1], 1}});
    }
    close(out[1]);
    std::string said;
    port_ = ReadListeningPort(out[0], "10.90.0.1", &said);
    EXPECT_NE(port_, 0) << "server said: " << said;
  }
  ~VLESSServer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  uint16_t Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

class VLESSPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(client_.Ip("link add c0 type veth peer name s0"), 0);
    ASSERT_EQ(client_.Ip("link set s0 netns " + server_.Name()), 0);
    ASSERT_EQ(client_.Ip("addr add 10.90.0.2/24 dev c0"), 0);
    ASSERT_EQ(client_.Ip("link set c0 up"), 0);
    ASSERT_EQ(client_.Ip("route add default via 10.90.0.1 dev c0"), 0);
    ASSERT_EQ(server_.Ip("addr add 10.90.0.1/24 dev s0"), 0);
    ASSERT_EQ(server_.Ip("addr add " + std::string(kService) + "/32 dev lo"), 0);
    ASSERT_EQ(server_.Ip("link set s0 up"), 0);
    std::ofstream(dir_ / "resolv.conf") << "nameserver 9.9.9.9\n";

    http_ = std::make_unique<HttpServer>(server_, kService);
    echo_ = std::make_unique<UdpServer>(server_, kService, 0, Echo());
    dns_ = std::make_unique<UdpServer>(server_, "10.90.0.1", 53,
                                       Names({{"web.test", kService}, {"blocked.test", kService}}));
    ASSERT_TRUE(echo_->Ok() && dns_->Ok());

    core_ = std::make_shared<proxycore::EngineCore>(proxycore::EngineCoreOptions{dir_.path()});
    logs_ = core_->SubscribeLogs();
    vless::ManagerOptions o;
    o.core = core_;
    o.homeDir = dir_ / "home";
    o.ifindexTries = 20;
    o.ifindexInterval = std::chrono::milliseconds(100);
    o.removalTimeout = std::chrono::milliseconds(2000);
    {
      Netns::Enter in(client_);
      auto net = netcfg::NetlinkConfigurator::Open();
      ASSERT_TRUE(net.ok());
      o.net = *net;
    }
    manager_ = vless::NewManager("v" + std::to_string(getpid() % 100000), o);
    tunName_ = "v" + std::to_string(getpid() % 100000) + "-vless";
  }

  void TearDown() override {
    if (manager_) (void)manager_->Disconnect(Context::Background());
    if (savedTransport_) http::SetDefaultTransport(*savedTransport_);
    if (!logs_) return;
    // The core's log explains a failure (errors of outbounds, DNS, TUN).
    for (const auto& e : TakeLogs()) {
      if (HasFailure()) std::cerr << "core log " << e.level << ": " << e.text << "\n";
    }
  }

  // A certificate for "localhost" that the core trusts until the test ends;
  // null when it could not be made.
  const fakes::TestCertificate* TrustTestCertificate() {
    auto cert = fakes::TestCertificate::Make();
    EXPECT_TRUE(cert.ok()) << cert.error().Text();
    if (!cert.ok()) return nullptr;
    cert_ = std::move(*cert);
    if (!savedTransport_) savedTransport_ = http::DefaultTransport();
    http::Transport trusting = *savedTransport_;
    trusting.caFile = cert_->certFile();
    http::SetDefaultTransport(trusting);
    return cert_.get();
  }

  // The core's log so far (this subscription ends; a new one goes on).
  std::vector<proxycore::LogEvent> TakeLogs() {
    core_->Unsubscribe(logs_);
    std::vector<proxycore::LogEvent> out;
    while (auto e = logs_->Next()) out.push_back(*e);
    logs_ = core_->SubscribeLogs();
    return out;
  }

  bool Logged(int level, const std::string& needle) {
    for (const auto& e : TakeLogs()) {
      if (e.level == level && e.text.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  // A VLESS proxy "px" on the test server.
  static std::string Proxy(uint16_t port, const std::string& uuid = kUUID, bool udp = true,
                           const std::string& members = "") {
    return R"({"name":"px","type":"vless","server":"10.90.0.1","port":)" + std::to_string(port) +
           R"(,"uuid":")" + uuid + R"(","udp":)" + (udp ? "true" : "false") + members + "}";
  }

  // `nameserver` empty: a document without a "dns" section.
  static std::string Envelope(const std::string& rules, const std::string& extraProxies = "",
                              const std::string& dnsMode = "fake-ip",
                              const std::string& nameserver = "10.90.0.1") {
    const std::string dns = nameserver.empty() ? ""
                                               : R"("dns":{"enable":true,"enhanced-mode":")" + dnsMode +
                                                     R"(","nameserver":[")" + nameserver + R"("]},)";
    return R"({"data":{"mihomo_config":{"proxies":[)" + extraProxies + R"(],"rules":[)" + rules + "]," + dns +
           R"("tun":{"stack":"system","auto-route":true,"dns-hijack":["any:53","tcp://any:53"]}}}})";
  }

  Status Connect(const std::string& envelope) {
    Netns::Enter in(client_);
    return manager_->Connect(Context::Background(), envelope);
  }

  std::string StatusText() { return *manager_->GetStatus(Context::Background()); }

  // curl in the client namespace with the test's resolver; its output, or
  // "curl failed".
  std::string Curl(const std::string& url) {
    const std::string cmd = "ip netns exec " + client_.Name() + " unshare -m sh -c 'mount --bind " +
                            (dir_ / "resolv.conf") + " /etc/resolv.conf && curl -s -m 10 " + url +
                            " || echo curl failed'";
    return ShOut(cmd);
  }

  Netns client_, server_;
  TempDir dir_;
  std::unique_ptr<HttpServer> http_;
  std::unique_ptr<UdpServer> echo_, dns_;
  std::shared_ptr<proxycore::EngineCore> core_;
  std::shared_ptr<proxycore::LogSubscription> logs_;
  std::shared_ptr<tunnel::Manager> manager_;
  std::string tunName_;
  std::unique_ptr<fakes::TestCertificate> cert_;
  std::optional<http::Transport> savedTransport_;
};

TEST_F(VLESSPathTest, DirectDocumentCarriesTrafficAndDisconnectCleansUp) {
  ASSERT_TRUE(Connect(Envelope(R"("DOMAIN,blocked.test,REJECT","MATCH,DIRECT")")).ok());
  EXPECT_EQ(StatusText(), "connected");
  EXPECT_NE(manager_->TunnelInterfaceIndex(), 0u);
  const std::string port = std::to_string(http_->Port());

  EXPECT_EQ(Curl("http://web.test:" + port + "/hello"), "hello from 10.91.0.1")
      << "by name, through DNS hijack";
  EXPECT_EQ(Curl("http://10.91.0.1:" + port + "/hello"), "hello from 10.91.0.1") << "by address";
  EXPECT_EQ(Curl("http://blocked.test:" + port + "/hello"), "curl failed\n") << "REJECT";
  {
    Netns::Enter in(client_);
    const std::vector<uint8_t> payload(900, 0x5a);
    auto answer = UdpAsk(kService, echo_->Port(), payload);
    ASSERT_TRUE(answer.has_value()) << "UDP echo through the TUN";
    EXPECT_TRUE(answer->payload == payload);
    EXPECT_EQ(answer->from, kService);
  }
  const std::string routes = client_.IpOut("route show");
  EXPECT_NE(routes.find("0.0.0.0/1 dev " + tunName_), std::string::npos) << routes;

  ASSERT_TRUE(manager_->Disconnect(Context::Background()).ok());
  EXPECT_EQ(StatusText(), "disconnected");
  EXPECT_EQ(client_.IpOut("link show " + tunName_), "");
  EXPECT_EQ(client_.IpOut("route show").find("0.0.0.0/1"), std::string::npos);
}

// A rule sending an address around the proxies: DIRECT reaches it while the
// rest is rejected.
TEST_F(VLESSPathTest, DirectRuleBypassesWhatElseIsRejected) {
  ASSERT_TRUE(Connect(Envelope(R"("IP-CIDR,10.91.0.1/32,DIRECT","MATCH,REJECT")")).ok());
  const std::string port = std::to_string(http_->Port());
  EXPECT_EQ(Curl("http://10.91.0.1:" + port + "/hello"), "hello from 10.91.0.1");
  EXPECT_EQ(Curl("http://web.test:" + port + "/hello"), "curl failed\n")
      << "by name the destination is the domain, which no DIRECT rule names";
}

// A document the core refuses leaves the running engine alone; connecting
// again while connected replaces the engine with the new document's.
TEST_F(VLESSPathTest, RefusedDocumentKeepsTheEngineAndANewOneReplacesIt) {
  ASSERT_TRUE(Connect(Envelope(R"("MATCH,DIRECT")")).ok());
  const std::string url = "http://10.91.0.1:" + std::to_string(http_->Port()) + "/hello";
  {
    Netns::Enter in(client_);
    auto st = core_->ParseAndApply(R"({"proxies":[{"name":"x","type":"trojan"}],"rules":["MATCH,DIRECT"]})");
    EXPECT_FALSE(st.ok());
  }
  EXPECT_EQ(Curl(url), "hello from 10.91.0.1") << "the refused document changed nothing";
  ASSERT_TRUE(core_->TunRecord().has_value());
  EXPECT_EQ(core_->TunRecord()->device, tunName_);

  ASSERT_TRUE(Connect(Envelope(R"("MATCH,REJECT")")).ok());
  EXPECT_EQ(StatusText(), "connected");
  EXPECT_EQ(Curl(url), "curl failed\n") << "the new document's rules apply";

  core_->ClearTunRecord();
  EXPECT_FALSE(core_->TunRecord().has_value());
}

// Normal DNS: queries are forwarded to the document's nameserver, and the
// names in the answers make domain rules match connections by address.
TEST_F(VLESSPathTest, ForwardedAnswersNameAddressesForDomainRules) {
  ASSERT_TRUE(Connect(Envelope(R"("DOMAIN,web.test,DIRECT","MATCH,REJECT")", "", "normal")).ok());
  const std::string port = std::to_string(http_->Port());
  EXPECT_EQ(Curl("http://10.91.0.1:" + port + "/hello"), "curl failed\n")
      << "no name known for the address yet";
  EXPECT_EQ(Curl("http://web.test:" + port + "/hello"), "hello from 10.91.0.1");
  EXPECT_EQ(Curl("http://10.91.0.1:" + port + "/hello"), "hello from 10.91.0.1") << "the answer named it";
}

TEST_F(VLESSPathTest, AThousandConcurrentConnectionsThroughTheTun) {
  TcpEchoServer echo(server_, kService);
  ASSERT_TRUE(Connect(Envelope(R"("MATCH,DIRECT")")).ok());
  std::vector<UniqueFd> fds;
  {
    Netns::Enter in(client_);
    fds = ConnectMany(1000, [&](int) { return V4(kService, echo.Port()); });
  }
  EXPECT_EQ(EchoEach(fds, 2048), 1000);
}

// Through the test VLESS server over each transport: by name (the server
// resolves the name the fake address stood for), by address, a bulk echo
// that the application half-closes behind a small receive window (the
// back-pressure of every hop, and the tail after the ends), and UDP.
TEST_F(VLESSPathTest, VLESSCarriesTcpAndUdpOverEachTransport) {
  const fakes::TestCertificate* cert = TrustTestCertificate();
  ASSERT_NE(cert, nullptr);
  TcpEchoServer tcpEcho(server_, kService);

  struct Case {
    const char* name;
    std::vector<std::string> serverOptions;
    std::string proxyMembers;
  };
  const std::string certFile = cert->certFile(), keyFile = cert->keyFile();
  const Case cases[] = {
      {"tcp", {}, ""},
      {"tls", {"--tls", certFile, keyFile}, R"(,"tls":true,"servername":"localhost")"},
      {"ws", {"--ws", "/vl"}, R"(,"network":"ws","ws-opts":{"path":"/vl","headers":{"Host":"web.test"}})"},
      {"tls+ws",
       {"--tls", certFile, keyFile, "--ws", "/vl"},
       R"(,"tls":true,"servername":"localhost","network":"ws","ws-opts":{"path":"/vl"})"},
  };
  const std::string url = "web.test:" + std::to_string(http_->Port()) + "/hello";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VLESSServer server(server_, c.serverOptions);
    auto st = Connect(Envelope(R"("MATCH,px")", Proxy(server.Port(), kUUID, true, c.proxyMembers)));
    ASSERT_TRUE(st.ok()) << st.error().Text();
    EXPECT_EQ(Curl("http://" + url), "hello from 10.91.0.1") << "by name";
    EXPECT_EQ(Curl("http://10.91.0.1:" + std::to_string(http_->Port()) + "/hello"), "hello from 10.91.0.1")
        << "by address";
    {
      Netns::Enter in(client_);
      UniqueFd fd = TcpConnect(kService, tcpEcho.Port(), 10, 16 * 1024);
      ASSERT_TRUE(fd.Valid());
      const auto data = Pattern(1 << 20, 5);
      const auto r = EchoRoundTrip(fd.Get(), data, true);
      EXPECT_TRUE(r.sent);
      EXPECT_TRUE(r.back == data) << "got " << r.back.size() << " of " << data.size() << " bytes";
      EXPECT_TRUE(r.endFollowed);
    }
    {
      Netns::Enter in(client_);
      const std::vector<uint8_t> payload(700, 0x33);
      auto answer = UdpAsk(kService, echo_->Port(), payload);
      ASSERT_TRUE(answer.has_value()) << "UDP over VLESS";
      EXPECT_TRUE(answer->payload == payload);
    }
    ASSERT_TRUE(manager_->Disconnect(Context::Background()).ok());
  }
}

// A proxy the rules use that cannot be reached fails the connect with the
// core's error; nothing stays up.
TEST_F(VLESSPathTest, UnreachableServerFailsTheConnect) {
  auto st = Connect(Envelope(R"("MATCH,px")", Proxy(1, kUUID, false)));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text().rfind("parse mihomo config: proxy \"px\": ", 0), 0u) << st.error().Text();
  EXPECT_NE(st.error().Text().find("refused"), std::string::npos) << st.error().Text();
  EXPECT_EQ(StatusText(), "error");
  EXPECT_EQ(client_.IpOut("link show " + tunName_), "");
  EXPECT_EQ(client_.IpOut("route show").find("0.0.0.0/1"), std::string::npos);
}

// A wrong user id: the server ends the request without an answer, so the
// connect fails naming the proxy and leaves nothing behind. Where the
// server cannot be asked (no nameserver in the document, UDP off for the
// proxy) the connect goes on, saying so.
TEST_F(VLESSPathTest, WrongUserIdFailsTheConnectWhereItCanBeAsked) {
  const fakes::TestCertificate* cert = TrustTestCertificate();
  ASSERT_NE(cert, nullptr);

  const std::string wrongId = "6ba85e2c-1f3d-4a1b-9c0e-7f215d4483aa";
  const std::vector<std::string> tls = {"--tls", cert->certFile(), cert->keyFile()};
  const std::string tlsMembers = R"(,"tls":true,"servername":"localhost")";
  struct Case {
    const char* name;
    std::vector<std::string> serverOptions;
    std::string members;
    bool udp;
    std::string nameserver;
    std::string notice;  // empty: the connect fails; else it succeeds with this info notice
  };
  const Case cases[] = {
      {"tcp", {}, "", true, "10.90.0.1", ""},
      {"tls", tls, tlsMembers, true, "10.90.0.1", ""},
      {"tls+ws",
       {"--tls", cert->certFile(), cert->keyFile(), "--ws", "/vl"},
       tlsMembers + R"(,"network":"ws","ws-opts":{"path":"/vl"})",
       true,
       "10.90.0.1",
       ""},
      {"no nameserver", tls, tlsMembers, true, "",
       R"(proxy "px": the user id could not be confirmed (the document names no nameserver)"},
      {"udp off",
       {},
       "",
       false,
       "10.90.0.1",
       R"(proxy "px": the user id could not be confirmed (UDP is off)"},
  };
  const std::string journal = dir_ / (tunName_ + ".journal");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VLESSServer server(server_, c.serverOptions);
    auto st = Connect(
        Envelope(R"("MATCH,px")", Proxy(server.Port(), wrongId, c.udp, c.members), "fake-ip", c.nameserver));
    if (!c.notice.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().Text();
      EXPECT_EQ(StatusText(), "connected");
      EXPECT_TRUE(Logged(proxycore::LevelInfo, c.notice));
      ASSERT_TRUE(manager_->Disconnect(Context::Background()).ok());
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(
        st.error().Text(),
        R"(parse mihomo config: proxy "px": the server closed the connection before answering: wrong user id?)");
    EXPECT_EQ(StatusText(), "error");
    EXPECT_EQ(manager_->TunnelInterfaceIndex(), 0u);
    EXPECT_EQ(client_.IpOut("link show " + tunName_), "");
    EXPECT_EQ(client_.IpOut("route show").find("0.0.0.0/1"), std::string::npos);
    EXPECT_FALSE(std::ifstream(journal).good()) << "the route journal is gone";
  }
}

// With the right user id, a nameserver that never answers or that the
// server cannot reach does not stop the connect: the request is still
// answered, or at worst unanswered, never refused.
TEST_F(VLESSPathTest, RightUserIdConnectsWhateverTheNameserverDoes) {
  UdpServer silent(server_, "10.90.0.1", 0,
                   [](const std::vector<uint8_t>&) { return std::vector<uint8_t>{}; });
  ASSERT_TRUE(silent.Ok());
  VLESSServer server(server_, {});
  const std::string url = "http://10.91.0.1:" + std::to_string(http_->Port()) + "/hello";
  struct Case {
    const char* name;
    std::string nameserver;
  };
  const Case cases[] = {
      {"never answers", "10.90.0.1:" + std::to_string(silent.Port())},
      {"no route from the server", "10.200.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = Connect(Envelope(R"("MATCH,px")", Proxy(server.Port()), "fake-ip", c.nameserver));
    ASSERT_TRUE(st.ok()) << st.error().Text();
    EXPECT_EQ(StatusText(), "connected");
    EXPECT_EQ(Curl(url), "hello from 10.91.0.1");
    ASSERT_TRUE(manager_->Disconnect(Context::Background()).ok());
  }
}

TEST_F(VLESSPathTest, RealityDocumentFailsWithItsNamedError) {
  const std::string reality =
      R"({"name":"r","type":"vless","server":"10.90.0.1","port":443,"uuid":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
          "tls":true,"reality-opts":{"public-key":"abc"}})";
  auto st = Connect(Envelope(R"("MATCH,r")", reality));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Text().find("reality-opts (REALITY) is not supported"), std::string::npos)
      << st.error().Text();
  EXPECT_EQ(StatusText(), "error");
  EXPECT_EQ(client_.IpOut("link show " + tunName_), "");
}

}  // namespace
}  // namespace tavrio::testing
