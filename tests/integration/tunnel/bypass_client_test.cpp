// The tunnel-bypassing HTTP client with a full tunnel up: its connections
// and DNS queries leave through the best physical interface, never the
// tunnel, and with no physical default route nothing leaves at all.
//
// The server namespace owns 198.51.100.10 (HTTP) and 198.51.100.1-3 (DNS).
// Reached through the tunnel they see the client as 10.66.0.2, reached
// through phy0 as 10.77.0.2: the peer address tells the path.
#include "core/bypass/bypass_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "awg/bypass.h"
#include "awg/manager.h"
#include "client_env.h"
#include "dns_stub.h"
#include "http/client.h"

namespace tavrio::testing {
namespace {

using namespace std::chrono_literals;

http::Request get(const std::string& url) {
  http::Request r;
  r.url = url;
  r.timeout = 10s;
  return r;
}

class BypassClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* a : {"198.51.100.1", "198.51.100.2", "198.51.100.3", "198.51.100.10"}) {
      ASSERT_EQ(topo_.Server().Ip(std::string("addr add ") + a + "/32 dev lo"), 0);
    }
    dns_ = std::make_unique<DnsStub>(topo_.Server(),
                                     std::vector<std::string>{"198.51.100.1", "198.51.100.2", "198.51.100.3"},
                                     std::map<std::string, std::string>{{"backend.test", "198.51.100.10"}});
    server_.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu_);
      peers_.push_back(req.remote_addr);
      res.set_content("ok", "text/plain");
    });
    {
      Netns::Enter in(topo_.Server());
      ASSERT_TRUE(server_.bind_to_port("198.51.100.10", 8080));
    }
    serverThread_ = std::thread([this] { server_.listen_after_bind(); });
    ASSERT_TRUE(topo_.StartServer(AWG_TUNNEL_BIN)) << topo_.ServerLog();
    enter_ = std::make_unique<Netns::Enter>(topo_.Client());
    env_ = std::make_unique<ClientEnv>(topo_.Dir());
    mgr_ = awg::NewManager("tavrio", env_->opts);
  }
  void TearDown() override {
    if (mgr_) (void)mgr_->Disconnect(Context::Background());
    mgr_.reset();
    env_.reset();
    enter_.reset();
    server_.stop();
    serverThread_.join();
  }
  std::vector<std::string> peers() {
    std::lock_guard lk(mu_);
    return peers_;
  }
  // The pair the application computes: the best physical interface outside
  // the tunnel, and the tunnel's own.
  std::pair<uint32_t, uint32_t> indexes() {
    const uint32_t t = mgr_->TunnelInterfaceIndex();
    return {awg::ResolveBypassIfindex(t, *env_->opts.runner.net.cfg), t};
  }

  Topology topo_;
  std::unique_ptr<DnsStub> dns_;
  httplib::Server server_;
  std::thread serverThread_;
  std::mutex mu_;
  std::vector<std::string> peers_;
  std::unique_ptr<Netns::Enter> enter_;
  std::unique_ptr<ClientEnv> env_;
  std::shared_ptr<tunnel::Manager> mgr_;
};

TEST_F(BypassClientTest, LeavesThroughThePhysicalInterfaceNeverTheTunnel) {
  auto bg = Context::Background();
  ASSERT_TRUE(mgr_->Connect(bg, topo_.ClientConfig("0.0.0.0/0")).ok());
  ASSERT_EQ(topo_.Client().Exec("ping -c 1 -w 10 10.66.0.1"), 0) << topo_.ServerLog();

  // The system's routing sends this address into the tunnel.
  http::Client plain;
  auto viaTunnel = plain.Do(bg, get("http://198.51.100.10:8080/"));
  ASSERT_TRUE(viaTunnel.ok()) << viaTunnel.error().Text();
  ASSERT_EQ(peers(), std::vector<std::string>{"10.66.0.2"});

  bypass::Options opts;
  opts.resolver.servers = {"198.51.100.1", "198.51.100.2", "198.51.100.3"};
  auto client = bypass::newBypassHTTPClient([this] { return indexes(); }, opts);
  for (int i = 0; i < 2; ++i) {
    auto r = client->Do(bg, get("http://backend.test:8080/"));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->body, "ok");
  }
  EXPECT_EQ(peers(), (std::vector<std::string>{"10.66.0.2", "10.77.0.2", "10.77.0.2"}));
  auto queries = dns_->Queries();
  ASSERT_EQ(queries.size(), 2u);
  for (const auto& q : queries) {
    EXPECT_EQ(q.client, "10.77.0.2") << "DNS leaves through phy0 too";
    EXPECT_EQ(q.name, "backend.test");
  }

  // Consecutive DNS connections rotate over the three resolvers in order.
  for (int i = 0; i < 4; ++i) {
    auto a = bypass::LookupIPv4(bg, "backend.test", opts.resolver, [this] { return indexes(); });
    ASSERT_TRUE(a.ok()) << a.error().Text();
    EXPECT_EQ(*a, std::vector<std::string>{"198.51.100.10"});
  }
  queries = dns_->Queries();
  ASSERT_EQ(queries.size(), 6u);
  auto position = [&](const std::string& s) { return s.back() - '1'; };
  for (size_t i = 3; i < queries.size(); ++i) {
    EXPECT_EQ(position(queries[i].server), (position(queries[i - 1].server) + 1) % 3) << i;
  }
  auto unknown = bypass::LookupIPv4(bg, "nowhere.test", opts.resolver, [this] { return indexes(); });
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Text().rfind("lookup nowhere.test: ", 0), 0u) << unknown.error().Text();

  // Only the tunnel's default route left: nothing leaves, through the
  // tunnel or otherwise.
  ASSERT_EQ(topo_.Client().Ip("route del default via 10.77.0.1"), 0);
  ASSERT_EQ(topo_.Client().Ip("route del default via 10.78.0.1"), 0);
  const size_t seenPeers = peers().size(), seenQueries = dns_->Queries().size();
  auto byName = client->Do(bg, get("http://backend.test:8080/"));
  ASSERT_FALSE(byName.ok());
  EXPECT_NE(byName.error().Text().find("bypass: no physical default route while tunnel is up"),
            std::string::npos)
      << byName.error().Text();
  auto byAddress = client->Do(bg, get("http://198.51.100.10:8081/"));
  ASSERT_FALSE(byAddress.ok());
  EXPECT_NE(byAddress.error().Text().find("bypass: no physical default route while tunnel is up"),
            std::string::npos)
      << byAddress.error().Text();
  EXPECT_EQ(peers().size(), seenPeers);
  EXPECT_EQ(dns_->Queries().size(), seenQueries);

  // A backend on this machine stays reachable: loopback is never pinned to
  // an uplink, and cannot fall into the tunnel.
  httplib::Server local;
  local.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("local", "text/plain"); });
  const int localPort = local.bind_to_any_port("127.0.0.1");
  ASSERT_GT(localPort, 0);
  std::thread localThread([&] { local.listen_after_bind(); });
  auto loopback = client->Do(bg, get("http://127.0.0.1:" + std::to_string(localPort) + "/"));
  local.stop();
  localThread.join();
  ASSERT_TRUE(loopback.ok()) << loopback.error().Text();
  EXPECT_EQ(loopback->body, "local");
}

}  // namespace
}  // namespace tavrio::testing
