// The tunnel on networks as users have them, between the Topology's
// namespaces with two uplinks to the server: provider-shaped configurations
// and an AWG profile with S4 and Salamander over 1500-byte links carrying bulk
// TCP; and the fault matrix: the runner process killed with a full tunnel up
// (the next start undoes its changes from the journal, through a
// bind-mounted resolver file), and the physical side changing under a running
// tunnel (the engine's socket follows, traffic flows again without a
// reconnect).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "awg/manager.h"
#include "base/log.h"
#include "client_env.h"
#include "support/log_capture.h"
#include "traffic.h"

namespace tavrio::testing {
namespace {

namespace fs = std::filesystem;

// The kernel's count of IPv4 fragments this namespace made.
uint64_t fragmentsCreated(Netns& ns) {
  std::string snmp = ShOut("ip netns exec " + ns.Name() + " cat /proc/net/snmp");
  // Two "Ip:" lines: names, then values in the same order.
  auto names = snmp.find("Ip: ");
  auto values = snmp.find("Ip: ", names + 1);
  if (names == std::string::npos || values == std::string::npos) return 0;
  std::istringstream n(snmp.substr(names, snmp.find('\n', names) - names));
  std::istringstream v(snmp.substr(values, snmp.find('\n', values) - values));
  for (std::string name, value; n >> name && v >> value;) {
    if (name == "FragCreates") return std::stoull(value);
  }
  return 0;
}

class RealNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<LogCapture>();
    log::SetOutput(log_);
    enter_ = std::make_unique<Netns::Enter>(topo_.Client());
    env_ = std::make_unique<ClientEnv>(topo_.Dir());
    mgr_ = awg::NewManager("Tavrio", env_->opts);
  }
  void TearDown() override {
    if (mgr_) (void)mgr_->Disconnect(Context::Background());
    mgr_.reset();
    env_.reset();
    enter_.reset();
    log::Reset();
  }
  std::string clientIp(const std::string& args) { return topo_.Client().IpOut(args); }
  bool ping() { return topo_.Client().Exec("ping -c 1 -W 1 10.66.0.1") == 0; }
  uint32_t clientIndex(const std::string& name) {
    auto l = env_->opts.runner.net.cfg->LinkByName(name);
    return l ? l->index : 0;
  }

  std::shared_ptr<LogCapture> log_;
  Topology topo_{Topology::Uplinks::Two};
  std::unique_ptr<Netns::Enter> enter_;
  std::unique_ptr<ClientEnv> env_;
  std::shared_ptr<tunnel::Manager> mgr_;
};

TEST_F(RealNetworkTest, ProviderShapesCarryBulkTraffic) {
  auto bg = Context::Background();
  const std::string awg = "S1 = 15\nS2 = 18\nS4 = 32\nObfsPsk = " + KeyPair::New().priv.Base64() + "\n";
  struct Case {
    const char* name;
    std::string awg;  // both ends
    std::string allowed, address;
    int mtu;
    bool fragments;
  } cases[] = {
      {"Address /24 with the same /24 allowed", "", "10.66.0.0/24", "10.66.0.2/24", 1420, false},
      {"full tunnel with an Address /24", "", "0.0.0.0/0", "10.66.0.2/24", 1420, false},
      {"S4 and Salamander at MTU 1420 over a 1500-byte link", awg, "0.0.0.0/0", "10.66.0.2/24", 1420, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_->clear();
    topo_.StopServer();
    ASSERT_TRUE(topo_.StartServer(AWG_TUNNEL_BIN, c.awg)) << topo_.ServerLog();
    auto st = mgr_->Connect(bg, topo_.ClientConfig(c.allowed, c.awg, c.address, c.mtu));
    ASSERT_TRUE(st.ok()) << st.error().Text();
    ASSERT_TRUE(eventually([&] {
      return clientIp("route show").find("10.66.0.0/24 dev tavrio-tunnel") != std::string::npos;
    })) << clientIp("route show")
        << log_->get();
    EXPECT_EQ(mgr_->GetStatus(bg).value(), "connected") << log_->get();
    ASSERT_TRUE(eventually([&] { return ping(); }, 15s)) << log_->get() << topo_.ServerLog();
    uint64_t fragmentsBefore = fragmentsCreated(topo_.Client());
    EXPECT_TRUE(tcpStream(topo_.Server(), topo_.Client(), 16 << 20)) << log_->get() << topo_.ServerLog();
    EXPECT_EQ(fragmentsCreated(topo_.Client()) > fragmentsBefore, c.fragments);
    EXPECT_EQ(log_->get().find("Failed to send"), std::string::npos) << log_->get();
    EXPECT_EQ(topo_.ServerLog().find("Failed to send"), std::string::npos) << topo_.ServerLog();
    EXPECT_EQ(log_->get().find("the largest MTU that fits is 1348") != std::string::npos, c.fragments)
        << log_->get();
    ASSERT_TRUE(mgr_->Disconnect(bg).ok());
    std::string routes = clientIp("route show");
    EXPECT_EQ(routes.find("tavrio-tunnel"), std::string::npos) << routes;
    EXPECT_NE(routes.find("default via 10.77.0.1 dev phy0 metric 25"), std::string::npos) << routes;
  }
}

// The fault matrix, physical side: each row changes the client's uplinks
// under a running full tunnel; the engine's socket must follow the best
// default route and traffic flow again, in the same tunnel.
TEST_F(RealNetworkTest, UplinkChangesKeepTheTunnelCarrying) {
  auto bg = Context::Background();
  ASSERT_TRUE(topo_.StartServer(AWG_TUNNEL_BIN)) << topo_.ServerLog();
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string expectPinnedTo;
  } cases[] = {
      {"the default route moves to the second uplink",
       [&] { ASSERT_EQ(topo_.Client().Ip("route del default via 10.77.0.1 dev phy0"), 0); }, "alt0"},
      {"the physical interface disappears and comes back",
       [&] {
         ASSERT_EQ(topo_.Client().Ip("link del phy0"), 0);
         ASSERT_TRUE(eventually([&] {
           return log_->get().find(fmt::format("Binding v4 socket to interface {} ", clientIndex("alt0"))) !=
                  std::string::npos;
         })) << log_->get();
         ASSERT_TRUE(eventually([&] { return ping(); }, 15s)) << "over the second uplink meanwhile\n"
                                                              << log_->get();
         log_->clear();
         topo_.AddPhysicalLink();
       },
       "phy0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = mgr_->Connect(bg, topo_.ClientConfig("0.0.0.0/0", "", "10.66.0.2/24", 1420));
    ASSERT_TRUE(st.ok()) << st.error().Text();
    // The server answers on the physical link too: only with the tunnel's
    // routes in does a ping prove the tunnel.
    ASSERT_TRUE(eventually([&] {
      return clientIp("route show").find("default dev tavrio-tunnel") != std::string::npos;
    })) << log_->get();
    ASSERT_TRUE(eventually([&] { return ping(); }, 15s)) << log_->get() << topo_.ServerLog();
    const uint32_t tunnel = mgr_->TunnelInterfaceIndex();
    ASSERT_NE(tunnel, 0u);
    log_->clear();

    c.change();
    ASSERT_TRUE(eventually([&] {
      return log_->get().find(fmt::format("Binding v4 socket to interface {} ",
                                          clientIndex(c.expectPinnedTo))) != std::string::npos;
    })) << log_->get();
    EXPECT_TRUE(eventually([&] { return ping(); }, 15s)) << log_->get() << topo_.ServerLog();
    EXPECT_TRUE(tcpStream(topo_.Server(), topo_.Client(), 4 << 20));
    EXPECT_EQ(mgr_->TunnelInterfaceIndex(), tunnel) << "the same tunnel, no reconnect";
    EXPECT_EQ(mgr_->GetStatus(bg).value(), "connected");
    EXPECT_EQ(log_->get().find("stopped hearing back"), std::string::npos)
        << "answers reached the socket at once, not only after a new handshake\n"
        << log_->get();

    ASSERT_TRUE(mgr_->Disconnect(bg).ok());
    if (topo_.Client().IpOut("route show").find("default via 10.77.0.1 dev phy0") == std::string::npos) {
      ASSERT_EQ(topo_.Client().Ip("route add default via 10.77.0.1 dev phy0 metric 25"), 0);
    }
  }
}

// The fault matrix, process side: awg-tunnel as the client, killed with
// SIGKILL while a full tunnel with DNS is up. Its resolver file is a bind
// mount (as `ip netns exec` and containers make it), in a private mount
// namespace so nothing outside the test's folder is touched.
TEST_F(RealNetworkTest, KilledRunnerIsUndoneAtTheNextStart) {
  ASSERT_TRUE(topo_.StartServer(AWG_TUNNEL_BIN)) << topo_.ServerLog();
  const std::string conf = topo_.Dir() / "cli0.conf", journal = topo_.Dir() / "cli0.journal";
  const std::string source = topo_.Dir() / "netns-resolv.conf", mounted = topo_.Dir() / "mounted-resolv.conf";
  const std::string original = "nameserver 192.0.2.53\noptions edns0\n";
  std::ofstream(conf) << topo_.ClientConfig("0.0.0.0/0", "", "10.66.0.2/24", 1420);
  std::ofstream(source) << original;
  std::ofstream(mounted) << "under the mount\n";
  const std::string before = clientIp("route show");

  auto start = [&](const std::string& log) {
    std::string cmd = "mount --bind " + source + " " + mounted + " && exec ip netns exec " +
                      topo_.Client().Name() + " " + AWG_TUNNEL_BIN + " up " + conf +
                      " --name tvf-cli0 --journal " + journal + " --resolv-conf " + mounted +
                      " --socket-dir " + (topo_.Dir() / "cli-run");
    return Spawn({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", cmd},
                 topo_.Dir() / log);
  };
  auto up = [&](const std::string& log) {
    bool ok = eventually(
        [&] {
          return clientIp("route show").find("default dev tvf-cli0") != std::string::npos &&
                 platform::ReadFile(source).value_or("").find("nameserver 10.66.0.1") != std::string::npos && ping();
        },
        20s);
    if (!ok) ADD_FAILURE() << platform::ReadFile(topo_.Dir() / log).value_or("") << clientIp("route show");
    return ok;
  };
  auto previousMetric = [&] {
    auto doc = nlohmann::json::parse(platform::ReadFile(journal).value_or(""));
    for (const auto& e : doc.at("entries")) {
      if (e.at("kind") == "metric") return e.at("previous_metric").get<int>();
    }
    return -1;
  };

  pid_t first = start("cli-first.log");
  ASSERT_GT(first, 0);
  ASSERT_TRUE(up("cli-first.log"));
  EXPECT_EQ(previousMetric(), 25);
  ASSERT_EQ(kill(first, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(first, &status, 0), first);

  // What the dead run left: raised metric, exclusion route, resolver file, journal.
  std::string routes = clientIp("route show");
  EXPECT_NE(routes.find("default via 10.77.0.1 dev phy0 metric 100"), std::string::npos) << routes;
  EXPECT_NE(routes.find("10.79.0.1 via 10.77.0.1 dev phy0"), std::string::npos) << routes;
  EXPECT_NE(platform::ReadFile(source).value_or("").find("nameserver 10.66.0.1"), std::string::npos);
  ASSERT_TRUE(fs::exists(journal));

  // The next start undoes all of it before changing anything, so it records
  // the user's own metric again, not the raised one.
  pid_t second = start("cli-second.log");
  ASSERT_GT(second, 0);
  ASSERT_TRUE(up("cli-second.log"));
  EXPECT_EQ(previousMetric(), 25);
  EXPECT_NE(platform::ReadFile(topo_.Dir() / "cli-second.log").value_or("").find("change(s) left by an earlier run"),
            std::string::npos);
  ASSERT_EQ(kill(second, SIGTERM), 0);
  ASSERT_EQ(waitpid(second, &status, 0), second);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << platform::ReadFile(topo_.Dir() / "cli-second.log").value_or("");

  // The machine is as before.
  EXPECT_EQ(clientIp("route show"), before);
  EXPECT_EQ(platform::ReadFile(source).value_or(""), original);
  EXPECT_EQ(platform::ReadFile(mounted).value_or(""), "under the mount\n") << "the mount point itself was never written";
  EXPECT_FALSE(fs::exists(journal)) << platform::ReadFile(journal).value_or("");
  EXPECT_NE(topo_.Client().Ip("link show tvf-cli0"), 0);
}

}  // namespace
}  // namespace tavrio::testing
