// The AWG manager end to end between two namespaces: the client tunnel runs
// in this process, the server is awg-tunnel in the server namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "awg/manager.h"
#include "client_env.h"
#include "traffic.h"
#include "netcfg/process.h"
#include "platform/files.h"

namespace tavrio::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test its own topology with a running server and a manager that works inside the
// client namespace. The order matters both ways: the namespace is entered before the environment
// and the manager are made, and left only after both are released.
class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT leaves SetUp at this point with the pointers below still null, which is why
    // TearDown checks mgr_ before using it.
    ASSERT_TRUE(topo_.StartServer(AWG_TUNNEL_BIN)) << topo_.ServerLog();
    enter_ = std::make_unique<Netns::Enter>(topo_.Client());
    env_ = std::make_unique<ClientEnv>(topo_.Dir());
    mgr_ = awg::NewManager("Tavrio", env_->opts);
  }
  void TearDown() override {
    // Also covers a test that an ASSERT ended while still connected. After a test that
    // disconnected by itself this is one more Disconnect, which has no effect.
    if (mgr_) (void)mgr_->Disconnect(Context::Background());
    mgr_.reset();
    env_.reset();
    enter_.reset();
  }
  std::string clientIp(const std::string& args) { return topo_.Client().IpOut(args); }
  // Sends one echo request to the server's tunnel address and waits two seconds at most. A single
  // failure says little while the tunnel is coming up, so callers repeat it with eventually.
  bool ping() { return topo_.Client().Exec("ping -c 1 -W 2 10.66.0.1") == 0; }

  Topology topo_;
  std::unique_ptr<Netns::Enter> enter_;
  std::unique_ptr<ClientEnv> env_;
  std::shared_ptr<tunnel::Manager> mgr_;
};

TEST_F(TunnelTest, ConnectCarriesTrafficAndDisconnectRemovesEverything) {
  auto bg = Context::Background();
  ASSERT_TRUE(mgr_->Connect(bg, topo_.ClientConfig()).ok());
  EXPECT_EQ(mgr_->GetStatus(bg).value(), "connected");
  // Connect returns once the runner is running: the interface, its address,
  // index and DNS are in place by then.
  EXPECT_NE(clientIp("addr show dev tavrio-tunnel").find("10.66.0.2/32"), std::string::npos) << clientIp("addr");
  EXPECT_NE(mgr_->TunnelInterfaceIndex(), 0u);
  EXPECT_NE(platform::ReadFile(env_->resolvConf).value_or("").find("nameserver 10.66.0.1"), std::string::npos);
  EXPECT_NE(platform::ReadFile(env_->resolvConf).value_or("").find("search corp.example"), std::string::npos);
  EXPECT_NE(clientIp("link show dev tavrio-tunnel").find("mtu 1380"), std::string::npos);

  std::string routes = clientIp("route show");
  EXPECT_NE(routes.find("default dev tavrio-tunnel"), std::string::npos) << routes;
  // The server's outer address keeps a route of its own on phy0, so that the encrypted packets are
  // not drawn into the tunnel that produces them.
  EXPECT_NE(routes.find("10.77.0.1 via 10.77.0.1 dev phy0"), std::string::npos) << "endpoint exclusion route\n" << routes;
  // Connecting raises this metric from 25 to 100, and MetricsRestoredAfterStop sees it go back.
  // alt0 stays at 200, so phy0 remains the preferred physical way out.
  EXPECT_NE(routes.find("default via 10.77.0.1 dev phy0 metric 100"), std::string::npos) << routes;
  EXPECT_NE(routes.find("default via 10.78.0.1 dev alt0 metric 200"), std::string::npos) << routes;

  EXPECT_TRUE(eventually([&] { return ping(); }, 15s)) << topo_.ServerLog();
  // 4 << 20 bytes is 4 MiB, or 64 writes of 65536 when none is cut short. The ping before it has
  // given the tunnel time to come up.
  EXPECT_TRUE(tcpStream(topo_.Server(), topo_.Client(), 4 << 20));

  // The device's configuration socket: private to this user, and it answers.
  std::string sock = topo_.Dir() / "run/tavrio-tunnel.sock";
  EXPECT_EQ(fs::status(sock).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un ua{};
  ua.sun_family = AF_UNIX;
  std::snprintf(ua.sun_path, sizeof ua.sun_path, "%s", sock.c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&ua), sizeof ua), 0);
  std::string req = "get=1\n\n";
  ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string reply;
  char buf[4096];
  // A stream read may return any part of the answer, so the pieces are joined until the closing
  // errno= line shows up. End of stream or a read error ends the loop too.
  for (ssize_t n; reply.find("errno=") == std::string::npos && (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, n);
  close(fd);
  EXPECT_NE(reply.find("public_key=" + topo_.serverKeys.pub.HexString()), std::string::npos) << reply;
  EXPECT_NE(reply.find("errno=0"), std::string::npos) << reply;

  // The engine's UDP socket is pinned to the physical interface and follows
  // the default route when it moves.
  auto udp = [&] { return ShOut("ip netns exec " + topo_.Client().Name() + " ss -uan"); };
  EXPECT_TRUE(eventually([&] { return udp().find("%phy0") != std::string::npos; })) << udp();
  // With the metric 100 route gone, the metric 200 one through alt0 is the best physical default
  // left, and the socket has five seconds to follow it.
  ASSERT_EQ(topo_.Client().Ip("route del default via 10.77.0.1 dev phy0"), 0);
  EXPECT_TRUE(eventually([&] { return udp().find("%alt0") != std::string::npos; }, 5s)) << udp();

  ASSERT_TRUE(mgr_->Disconnect(bg).ok());
  EXPECT_EQ(mgr_->GetStatus(bg).value(), "disconnected");
  EXPECT_EQ(mgr_->TunnelInterfaceIndex(), 0u);
  EXPECT_NE(topo_.Client().Ip("link show tavrio-tunnel"), 0) << "interface removed";
  routes = clientIp("route show");
  EXPECT_EQ(routes.find("10.77.0.1 via"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("tavrio-tunnel"), std::string::npos) << routes;
  EXPECT_NE(routes.find("default via 10.78.0.1 dev alt0 metric 200"), std::string::npos) << routes;
  EXPECT_EQ(platform::ReadFile(env_->resolvConf).value_or(""), "nameserver 192.0.2.53\n");
  EXPECT_FALSE(fs::exists(env_->journalPath)) << platform::ReadFile(env_->journalPath).value_or("");
  // The configuration socket was in this folder, so an empty folder shows that it went away with
  // the tunnel.
  EXPECT_TRUE(fs::is_empty(topo_.Dir() / "run"));

  // A second Disconnect is a no-op.
  ASSERT_TRUE(mgr_->Disconnect(bg).ok());
  EXPECT_EQ(mgr_->GetStatus(bg).value(), "disconnected");

  // The server stops cleanly on SIGTERM and takes its interface with it.
  EXPECT_EQ(topo_.StopServer(), 0) << topo_.ServerLog();
  EXPECT_NE(topo_.Server().Ip("link show tvf-srv0"), 0);
  EXPECT_NE(topo_.ServerLog().find("Shutting down"), std::string::npos);
}

// Pins the exit statuses a caller can tell apart: 2 for a configuration whose private key does not
// parse, 66 for a file that does not exist, 64 for down with nothing after it.
TEST_F(TunnelTest, AwgTunnelExitCodes) {
  std::string bad = topo_.Dir() / "bad.conf";
  std::ofstream(bad) << "[Interface]\nPrivateKey = x\n";
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{AWG_TUNNEL_BIN, "up", bad, "--name", "tvf-bad0"}, 2},
      {{AWG_TUNNEL_BIN, "up", topo_.Dir() / "missing.conf"}, 66},
      {{AWG_TUNNEL_BIN, "down"}, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto rc = netcfg::RunProcess(c.args);
    ASSERT_TRUE(rc.ok());
    EXPECT_EQ(*rc, c.status);
  }
}

// Follows the phy0 default route through one session: metric 25 before, 100 while connected, and
// 25 again afterwards with no copy at 100 left behind.
TEST_F(TunnelTest, MetricsRestoredAfterStop) {
  auto bg = Context::Background();
  ASSERT_TRUE(mgr_->Connect(bg, topo_.ClientConfig()).ok());
  ASSERT_TRUE(eventually([&] { return clientIp("route show").find("dev phy0 metric 100") != std::string::npos; }));
  ASSERT_TRUE(mgr_->Disconnect(bg).ok());
  std::string routes = clientIp("route show");
  EXPECT_NE(routes.find("default via 10.77.0.1 dev phy0 metric 25"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("metric 100"), std::string::npos) << routes;
}

TEST_F(TunnelTest, DualStack) {
  auto bg = Context::Background();
  // nodad skips duplicate address detection, so the address can be used at once instead of staying
  // tentative for a moment.
  ASSERT_EQ(topo_.Client().Ip("-6 addr add fd77::2/64 dev phy0 nodad"), 0);
  ASSERT_EQ(topo_.Server().Ip("-6 addr add fd77::1/64 dev wan0 nodad"), 0);
  ASSERT_EQ(topo_.Client().Ip("-6 route add default via fd77::1 dev phy0 metric 50"), 0);
  ASSERT_TRUE(mgr_->Connect(bg, topo_.ClientConfig("0.0.0.0/0, ::/0", "", "10.66.0.2/32, fd66::2/128")).ok());
  ASSERT_TRUE(eventually([&] { return clientIp("-6 addr show dev tavrio-tunnel").find("fd66::2/128") != std::string::npos; }))
      << clientIp("-6 addr");
  std::string routes6;
  ASSERT_TRUE(eventually([&] {
    routes6 = clientIp("-6 route show");
    // The space after the 1 matters: without it the search would also accept metric 100 or 1024.
    return routes6.find("default dev tavrio-tunnel proto static metric 1 ") != std::string::npos;
  })) << routes6;
  EXPECT_NE(routes6.find("default via fd77::1 dev phy0 metric 100"), std::string::npos) << routes6;
  EXPECT_TRUE(eventually([&] { return topo_.Client().Exec("ping -6 -c 1 -W 2 fd66::1") == 0; }, 15s));
  EXPECT_TRUE(eventually([&] { return ping(); }, 15s));
  ASSERT_TRUE(mgr_->Disconnect(bg).ok());
  routes6 = clientIp("-6 route show");
  EXPECT_EQ(routes6.find("tavrio-tunnel"), std::string::npos) << routes6;
  EXPECT_NE(routes6.find("default via fd77::1 dev phy0 metric 50"), std::string::npos) << routes6;
}

// Two configurations that leave the physical default route alone: two halves that together cover
// all of IPv4 but are more specific than a default route, and Table = off, which adds no tunnel
// routes. Address, MTU and DNS are set in both.
TEST_F(TunnelTest, SplitHalvesAndTableOff) {
  auto bg = Context::Background();
  struct Case {
    const char* name;
    std::string allowed, extra;
    bool routes;
  } cases[] = {
      {"0.0.0.0/1 + 128.0.0.0/1", "0.0.0.0/1, 128.0.0.0/1", "", true},
      {"Table = off", "0.0.0.0/0", "Table = off\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(mgr_->Connect(bg, topo_.ClientConfig(c.allowed, c.extra)).ok());
    ASSERT_TRUE(eventually([&] {
      return platform::ReadFile(env_->resolvConf).value_or("").find("10.66.0.1") != std::string::npos;
    })) << "DNS is set in both cases";
    EXPECT_TRUE(eventually([&] { return clientIp("addr show dev tavrio-tunnel").find("10.66.0.2") != std::string::npos; }));
    EXPECT_NE(clientIp("link show dev tavrio-tunnel").find("mtu 1380"), std::string::npos);
    std::string routes = clientIp("route show");
    EXPECT_EQ(routes.find("10.77.0.1 via"), std::string::npos) << "no exclusion route\n" << routes;
    EXPECT_NE(routes.find("default via 10.77.0.1 dev phy0 metric 25"), std::string::npos) << "metric unchanged\n" << routes;
    EXPECT_EQ(routes.find("0.0.0.0/1 dev tavrio-tunnel") != std::string::npos, c.routes) << routes;
    EXPECT_EQ(routes.find("128.0.0.0/1 dev tavrio-tunnel") != std::string::npos, c.routes) << routes;
    if (c.routes) {
      EXPECT_TRUE(eventually([&] { return ping(); }, 15s));
    }
    // Both cases share one manager, so the tunnel must be down before the next Connect; the ASSERT
    // ends the test when it is not.
    ASSERT_TRUE(mgr_->Disconnect(bg).ok());
    EXPECT_EQ(platform::ReadFile(env_->resolvConf).value_or(""), "nameserver 192.0.2.53\n");
  }
}

}  // namespace
}  // namespace tavrio::testing
