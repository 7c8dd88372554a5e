// The tunnel runner's start-up failures, stop paths, script commands and the
// shut-down watchdog, with real TUN interfaces in a namespace of the test's
// own; and the AWG manager seeing a runner that dies after Start.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>

#include "awg/manager.h"
#include "base/log.h"
#include "client_env.h"
#include "platform/files.h"
#include "support/log_capture.h"
#include "tunnelservice/service_error.h"
#include "tunnelservice/tunnel_manager.h"

namespace tavrio::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tunnelservice::NewTunnelManager;
using services::ServiceCode;

// Fails each lookup with a typed ResolveFailure payload, the way a resolver reports an unknown
// host. Sleep returns at once and the machine claims to be an hour up and online, so a caller that
// paces its tries through this interface costs the test no real time.
class NoSuchHost : public conf::Resolver {
 public:
  Result<std::string> LookupOnce(const std::string& host) override {
    return Error::WithPayload("lookup " + host + ": no such host", conf::ResolveFailure{conf::ResolveFailure::kHostNotFound, -2});
  }
  std::chrono::milliseconds Uptime() override { return std::chrono::hours(1); }
  bool InternetConnected() override { return true; }
  void Sleep(std::chrono::milliseconds) override {}
};

// Answers "server.test" with the server's address once released.
class GatedResolver : public conf::Resolver {
 public:
  // Blocks its caller inside the lookup until Release, whatever host was asked for. The released
  // flag is never cleared, so later lookups return at once.
  Result<std::string> LookupOnce(const std::string&) override {
    std::unique_lock lk(mu);
    asked = true;
    cv.notify_all();
    // The wait gives up mu while it sleeps; WaitAsked and Release both need that mutex, so holding
    // it here would deadlock the test.
    cv.wait(lk, [&] { return released; });
    return std::string("10.77.0.1");
  }
  std::chrono::milliseconds Uptime() override { return std::chrono::hours(1); }
  bool InternetConnected() override { return true; }
  void Sleep(std::chrono::milliseconds) override {}
  // Has no time limit: a test whose runner never performs a lookup hangs here instead of failing.
  // The flag is kept, so calling this after the lookup has begun also works.
  void WaitAsked() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return asked; });
  }
  void Release() {
    std::lock_guard lk(mu);
    released = true;
    // The condition variable serves two different predicates, asked and released, so notify_all is
    // needed: a single wake-up could go to the waiter whose predicate is still false.
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, released = false;
};

// Gives each test its own topology, captured log and client environment. Tests drive a runner
// through NewTunnelManager or awg::NewManager and judge it from outside: by its exit error, the
// log text and what ip reports in the client namespace.
class RunnerTest : public ::testing::Test {
 protected:
  // The log capture goes in first so that output from the later steps is caught, and the client
  // namespace is entered before the environment is built in it.
  void SetUp() override {
    log_ = std::make_shared<tavrio::testing::LogCapture>();
    log::SetOutput(log_);
    enter_ = std::make_unique<Netns::Enter>(topo_.Client());
    env_ = std::make_unique<ClientEnv>(topo_.Dir());
  }
  // Undoes SetUp so that the environment goes while the test is still in the client namespace. The
  // topology is a plain member and goes only after this, with the fixture.
  void TearDown() override {
    env_.reset();
    enter_.reset();
    log::Reset();
  }
  // Returns a copy, so a test can swap the resolver, DNS back-end or watchdog without touching the
  // next run. The copy still refers to the same journal object, which is why tests can inspect
  // env_'s journal after a run.
  tunnelservice::RunnerOptions opts() { return env_->opts.runner; }
  // The temporary stream truncates the file, writes it and closes it at the end of the statement,
  // so a runner started on the next line reads the complete new policy.
  void allowScripts(bool on) { std::ofstream(env_->opts.runner.scriptPolicy) << (on ? "1\n" : "0\n"); }
  // Goes by the exit status of ip and matches on the name alone, so a veth or TAP device called
  // tavrio-tunnel counts as well.
  bool tunExists() { return topo_.Client().Ip("link show tavrio-tunnel") == 0; }
  // Waits for `f` to hold, polling; false when it still does not after `limit`.
  static bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it gets at least one try and costs no sleep
    // when it already holds. Time spent inside f counts towards the limit but is not cut short by
    // it.
    while (!f()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  // The runner has finished starting: interface, configuration, PostUp.
  bool startupComplete() {
    // Searches everything captured so far. A test that starts a second runner has to clear the log
    // first, or the line left by the first one satisfies this at once.
    return eventually([&] { return log_->get().find("Startup complete") != std::string::npos; });
  }
  // Runs a runner to its end; its exit error (empty when none).
  Error runToEnd(const std::string& text, tunnelservice::RunnerOptions o) {
    // Start is expected to succeed even for a configuration that cannot work: start-up failures
    // come out of Wait, as the runner's exit error.
    auto r = NewTunnelManager(text, "tavrio-tunnel", o);
    EXPECT_TRUE(r->Start().ok());
    auto st = r->Wait();
    return st.ok() ? Error() : st.error();
  }

  std::shared_ptr<tavrio::testing::LogCapture> log_;
  Topology topo_;
  std::unique_ptr<Netns::Enter> enter_;
  std::unique_ptr<ClientEnv> env_;
};

TEST_F(RunnerTest, StartUpFailuresEndWithTheirCodes) {
  NoSuchHost noSuchHost;
  // H1 and H2 are both 5. The text still parses, so the run gets past loading and creating the
  // adapter and fails only when the device is configured, with code 7.
  std::string overlapping = topo_.ClientConfig("10.66.0.0/24", "H1 = 5\nH2 = 5\nH3 = 6\nH4 = 7\n");
  std::string named = topo_.ClientConfig("10.66.0.0/24");
  named.replace(named.find("10.77.0.1:51820"), 15, "vpn.invalid:51820");
  struct Case {
    const char* name;
    std::string text;
    // Null where no lookup is wanted: those configurations either do not parse or give the
    // endpoint as an address.
    conf::Resolver* resolver;
    uint32_t code;
    std::string text_prefix;
    // Tells failures before the adapter stage (codes 2 and 5) from those at or after it (3, 7 and
    // 9). The name-taken cases have it true because the log line is written before the creation
    // fails.
    bool adapterSeen;
    std::string takenBy = "";        // the kind of interface already holding the tunnel's name
    std::string resolvConf = "";     // a resolver file the DNS back-end cannot write
  } cases[] = {
      {"unparsable configuration", "[Interface]\nPrivateKey = nope\n", nullptr, 2,
       "Unable to load configuration from path: ", false},
      {"unresolvable endpoint", named, &noSuchHost, 5,
       "Unable to resolve one or more DNS hostname endpoints: ", false},
      {"device rejects the configuration", overlapping, nullptr, 7, "Unable to set device configuration: ", true},
      {"name taken by a veth interface", topo_.ClientConfig("10.66.0.0/24"), nullptr, 3,
       "Unable to create Wintun interface: Error creating interface: an interface named tavrio-tunnel already "
       "exists and is not a TUN device",
       true, "veth"},
      {"name taken by a TAP device", topo_.ClientConfig("10.66.0.0/24"), nullptr, 3,
       "Unable to create Wintun interface: Error creating interface: an interface named tavrio-tunnel already "
       "exists and is not a TUN device",
       true, "tuntap mode tap"},
      {"DNS back-end cannot write its file", topo_.ClientConfig("10.66.0.0/24"), nullptr, 9,
       "Unable to set interface addresses, routes, dns, and/or interface settings: set DNS through " +
           (topo_.Dir() / "no-such-folder/resolv.conf") + ": ",
       true, "", topo_.Dir() / "no-such-folder/resolv.conf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The checks below search the whole log, so lines from the previous case, such as the one
    // about creating the interface, would otherwise be taken for this one's.
    log_->clear();
    auto o = opts();
    o.resolver = c.resolver;
    if (!c.takenBy.empty()) {
      ASSERT_EQ(topo_.Client().Ip(c.takenBy == "veth" ? "link add tavrio-tunnel type veth peer name tavrio-peer"
                                                      : "tuntap add dev tavrio-tunnel mode tap"),
                0);
    }
    // The replacement back-end gets the journal the runner itself uses, so the empty-journal check
    // further down also covers what this back-end records.
    if (!c.resolvConf.empty()) o.net.dns = std::make_shared<netcfg::ResolvConfConfigurator>(c.resolvConf, o.net.journal.get());
    auto err = runToEnd(c.text, o);
    ASSERT_TRUE(err) << log_->get();
    ASSERT_NE(err.Find<ServiceCode>(), nullptr);
    EXPECT_EQ(err.Find<ServiceCode>()->code, c.code);
    EXPECT_TRUE(err.Find<ServiceCode>()->serviceSpecific);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test; the system's own error text may follow.
    EXPECT_EQ(err.Text().rfind(c.text_prefix, 0), 0u) << err.Text();
    EXPECT_EQ(log_->get().find("Creating Wintun interface") != std::string::npos, c.adapterSeen);
    if (!c.takenBy.empty()) {
      EXPECT_TRUE(tunExists()) << "another program's interface is left alone";
      // Removing the foreign interface here frees the name for the next case and lets the check
      // below hold for all cases. Deleting one veth end takes its peer along.
      ASSERT_EQ(topo_.Client().Ip("link del tavrio-tunnel"), 0);
    }
    EXPECT_FALSE(tunExists()) << "the adapter is gone again";
    if (!c.resolvConf.empty()) {
      EXPECT_NE(log_->get().find("DNS back-end " + c.resolvConf + " could not set the v4 DNS of tavrio-tunnel: "),
                std::string::npos)
          << log_->get();
      // By the DNS step other network settings may already be in place, so a failure there must
      // leave neither a route through the tunnel nor a journal entry behind.
      EXPECT_EQ(topo_.Client().IpOut("route show").find("tavrio-tunnel"), std::string::npos);
      EXPECT_TRUE(env_->opts.runner.net.journal->Entries().empty());
    }
    EXPECT_NE(log_->get().find("Shutting down"), std::string::npos);
    if (c.code == 5) {
      EXPECT_NE(err.Text().find("lookup vpn.invalid: no such host"), std::string::npos) << err.Text();
    }
  }
}

TEST_F(RunnerTest, StartTwiceStopAndInterrogate) {
  auto r = NewTunnelManager(topo_.ClientConfig("10.66.0.0/24"), "tavrio-tunnel", opts());
  ASSERT_TRUE(r->Start().ok());
  auto again = r->Start();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "tunnel is already running");
  auto changes = r->Changes();
  bool running = false;
  // At most 100 pops of up to 100 ms each, so about 10 seconds. An empty result is a timeout, and
  // states before running are passed over.
  for (int i = 0; i < 100 && !running; ++i) {
    auto s = changes->Pop(100ms);
    running = s && s->state == tunnelservice::StateRunning;
  }
  ASSERT_TRUE(running) << log_->get();
  EXPECT_TRUE(r->IsRunning());
  EXPECT_TRUE(tunExists());
  ASSERT_TRUE(r->Stop().ok());
  // Wait comes before the interface check because Stop may return while the runner is still
  // cleaning up.
  EXPECT_TRUE(r->Wait().ok()) << "a stop ends without an exit error";
  EXPECT_FALSE(r->IsRunning());
  EXPECT_FALSE(tunExists());
  EXPECT_TRUE(r->Stop().ok()) << "stopping a stopped runner does nothing";
}

TEST_F(RunnerTest, ScriptCommands) {
  std::string marker = topo_.Dir() / "postup-ran";
  // The variable is not expanded in C++: the log quotes the command as written, and only the
  // shell's output carries the real tunnel name. That lets the checks tell the command from its
  // result.
  std::string extra = "PreUp = echo \"pre $AMNEZIAWG_TUNNEL_NAME\"\nPostUp = touch " + marker + "\n";
  // Disabled by policy: logged as skipped, the tunnel comes up.
  allowScripts(false);
  auto r = NewTunnelManager(topo_.ClientConfig("10.66.0.0/24", extra), "tavrio-tunnel", opts());
  ASSERT_TRUE(r->Start().ok());
  ASSERT_TRUE(startupComplete()) << log_->get();
  EXPECT_TRUE(r->Stop().ok());
  EXPECT_TRUE(r->Wait().ok());
  EXPECT_NE(log_->get().find("Skipping execution of script, because dangerous script execution is safely disabled: "
                              "`echo \"pre $AMNEZIAWG_TUNNEL_NAME\"`"),
            std::string::npos)
      << log_->get();
  EXPECT_FALSE(fs::exists(marker));

  // Enabled: run through the shell with the tunnel name in the environment.
  allowScripts(true);
  log_->clear();
  r = NewTunnelManager(topo_.ClientConfig("10.66.0.0/24", extra), "tavrio-tunnel", opts());
  ASSERT_TRUE(r->Start().ok());
  // Waits for the marker, not for the end of start-up, so the Stop that follows can arrive while
  // PostUp is still finishing; the runner must end without an error even then.
  EXPECT_TRUE(eventually([&] { return fs::exists(marker); }));
  (void)r->Stop();
  EXPECT_TRUE(r->Wait().ok());
  EXPECT_NE(log_->get().find("Executing: `echo \"pre $AMNEZIAWG_TUNNEL_NAME\"`"), std::string::npos);
  EXPECT_NE(log_->get().find("cmd> pre tavrio-tunnel"), std::string::npos) << log_->get();

  // A PostUp command that fails ends the runner.
  log_->clear();
  auto err = runToEnd(topo_.ClientConfig("10.66.0.0/24", "PostUp = echo failing; exit 1\n"), opts());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Find<ServiceCode>()->code, 14u);
  EXPECT_NE(log_->get().find("cmd> failing"), std::string::npos);
  EXPECT_NE(log_->get().find("Command error exit status: 1"), std::string::npos);
  // PostUp runs with the interface already up, so its failure has to take the interface down
  // again.
  EXPECT_FALSE(tunExists());
}

TEST_F(RunnerTest, ShutdownWatchdog) {
  allowScripts(true);
  // Atomic because the watchdog may call back from another thread. It is declared before the
  // runner, which holds a reference to it through the callback, and so outlives it.
  std::atomic<bool> fired{false};
  auto o = opts();
  // The PreDown command sleeps for 1 s, over three times this limit, so the watchdog expires
  // during the clean-up with a wide margin.
  o.shutdownWatchdog = 300ms;
  o.onDeadlock = [&] { fired = true; };
  // A PreDown command that outlasts the watchdog.
  auto r = NewTunnelManager(topo_.ClientConfig("10.66.0.0/24", "PreDown = sleep 1\n"), "tavrio-tunnel", o);
  ASSERT_TRUE(r->Start().ok());
  ASSERT_TRUE(startupComplete()) << log_->get();
  (void)r->Stop();
  (void)r->Wait();
  EXPECT_TRUE(fired);
  std::string text = log_->get();
  // The wording is fixed: it says 30 seconds although the limit here is 300 ms.
  auto at = text.find("Failed to shutdown after 30 seconds. Probably dead locked. Printing stack and killing.");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find("thread ", at), std::string::npos) << "every task is listed";

  // A clean-up within the limit never fires it.
  fired = false;
  log_->clear();
  // The callback set above is still in o, so a late or mistaken firing would show in the flag.
  o.shutdownWatchdog = 5s;
  r = NewTunnelManager(topo_.ClientConfig("10.66.0.0/24"), "tavrio-tunnel", o);
  ASSERT_TRUE(r->Start().ok());
  ASSERT_TRUE(startupComplete()) << log_->get();
  (void)r->Stop();
  (void)r->Wait();
  EXPECT_FALSE(fired);
}

TEST_F(RunnerTest, ManagerSeesARunnerThatDiesAfterStart) {
  auto bg = Context::Background();
  auto mgr = awg::NewManager("tavrio", env_->opts);
  auto empty = mgr->Connect(bg, "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "empty awg config");
  // An empty configuration is refused without counting as a failed tunnel: the status stays
  // disconnected, whereas the broken one below leaves it at error until Disconnect.
  EXPECT_EQ(mgr->GetStatus(bg).value(), "disconnected");

  // Parsing fails inside the runner, after Start returned: Connect waits for
  // the runner and reports its failure.
  auto broken = mgr->Connect(bg, "[Interface]\nbroken\n");
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().Text().find("failed to start tunnel: Unable to load configuration from path"),
            std::string::npos)
      << broken.error().Text();
  EXPECT_EQ(mgr->GetStatus(bg).value(), "error");
  EXPECT_EQ(mgr->TunnelInterfaceIndex(), 0u);
  EXPECT_NE(log_->get().find("[awg] tunnel start failed: failed to start tunnel: "), std::string::npos) << log_->get();
  EXPECT_FALSE(tunExists());
  EXPECT_TRUE(mgr->Disconnect(bg).ok());
  EXPECT_EQ(mgr->GetStatus(bg).value(), "disconnected");
}

// A runner that ends after it was running (its interface removed under it,
// so the device closes) is seen by the exit waiter, and the next Disconnect
// joins that waiter.
TEST_F(RunnerTest, ManagerSeesARunnerThatDiesWhileConnected) {
  auto bg = Context::Background();
  auto mgr = awg::NewManager("tavrio", env_->opts);
  ASSERT_TRUE(mgr->Connect(bg, topo_.ClientConfig("10.66.0.0/24")).ok());
  EXPECT_EQ(mgr->GetStatus(bg).value(), "connected");
  ASSERT_EQ(topo_.Client().Ip("link del tavrio-tunnel"), 0);
  std::string status;
  // The manager learns of the exit asynchronously, so the status is polled. The last value is kept
  // for the failure message.
  EXPECT_TRUE(eventually([&] { return (status = mgr->GetStatus(bg).value()) == "disconnected"; }))
      << "the device closed without an error; status " << status;
  EXPECT_EQ(mgr->TunnelInterfaceIndex(), 0u);
  EXPECT_TRUE(mgr->Disconnect(bg).ok());
  EXPECT_EQ(mgr->GetStatus(bg).value(), "disconnected");
  EXPECT_EQ(mgr->TunnelInterfaceIndex(), 0u);
}

// Status questions answer at once while a connect waits for its runner;
// Connect returns only once the tunnel is up.
TEST_F(RunnerTest, StatusAnswersWhileAConnectIsInFlight) {
  auto bg = Context::Background();
  ASSERT_TRUE(topo_.StartServer(AWG_TUNNEL_BIN));
  GatedResolver resolver;
  auto opts = env_->opts;
  opts.runner.resolver = &resolver;
  auto mgr = awg::NewManager("tavrio", opts);
  std::string text = topo_.ClientConfig("10.66.0.0/24");
  text.replace(text.find("10.77.0.1:51820"), 15, "server.test:51820");
  // Starts as an error so that only a Connect that really returned success can pass. The thread
  // writes it and the test reads it after join, so it needs no lock.
  Status result = Error("not returned");
  std::thread connecting([&] { result = mgr->Connect(bg, text); });
  // From here on Connect is known to be stuck in the lookup, so the status checks do not race with
  // it. They are EXPECTs because an ASSERT would leave the test with the thread unjoined, which
  // ends the process.
  resolver.WaitAsked();
  EXPECT_EQ(mgr->GetStatus(bg).value(), "connecting");
  EXPECT_FALSE(mgr->IsConnected(bg).value());
  EXPECT_EQ(mgr->TunnelInterfaceIndex(), 0u);
  resolver.Release();
  connecting.join();
  ASSERT_TRUE(result.ok()) << result.error().Text();
  EXPECT_EQ(mgr->GetStatus(bg).value(), "connected");
  EXPECT_NE(mgr->TunnelInterfaceIndex(), 0u);
  EXPECT_TRUE(mgr->Disconnect(bg).ok());
}

TEST_F(RunnerTest, LeftoversOfADeadRunAreUndoneAtStart) {
  // A run that died left its exclusion route and resolver file behind.
  ASSERT_EQ(topo_.Client().Ip("route add 198.51.100.7/32 via 10.77.0.1 dev phy0"), 0);
  auto& journal = *env_->opts.runner.net.journal;
  netcfg::JournalEntry route;
  route.kind = netcfg::JournalEntry::Kind::Route;
  route.ifname = "phy0";
  route.route.dst = netcfg::IPPrefix::Parse("198.51.100.7/32").value();
  route.route.gateway = netcfg::IPAddr::Parse("10.77.0.1").value();
  route.route.ifindex = env_->opts.runner.net.cfg->LinkByName("phy0")->index;
  ASSERT_TRUE(journal.Add(route).ok());
  auto saved = netcfg::ResolvConfConfigurator::Save(env_->resolvConf).value();
  netcfg::JournalEntry dns;
  dns.kind = netcfg::JournalEntry::Kind::ResolvConf;
  dns.ifname = "tavrio-tunnel";
  dns.backup = saved;
  ASSERT_TRUE(journal.Add(dns).ok());
  std::ofstream(env_->resolvConf) << "nameserver 10.66.0.1\n";

  auto r = NewTunnelManager(topo_.ClientConfig("10.66.0.0/24"), "tavrio-tunnel", opts());
  ASSERT_TRUE(r->Start().ok());
  ASSERT_TRUE(startupComplete()) << log_->get();
  EXPECT_EQ(topo_.Client().IpOut("route show").find("198.51.100.7"), std::string::npos);
  // The two changes are the journal entries added above, one route and one resolver file.
  EXPECT_NE(log_->get().find("Undid 2 change(s) left by an earlier run"), std::string::npos) << log_->get();
  ASSERT_TRUE(r->Stop().ok());
  EXPECT_TRUE(r->Wait().ok());
  EXPECT_TRUE(journal.Entries().empty());
  // This run saved the file as the rollback had put it back, and restored that.
  EXPECT_EQ(platform::ReadFile(env_->resolvConf).value_or(""), "nameserver 192.0.2.53\n");
}

TEST_F(RunnerTest, SecondConnectReplacesTheFirst) {
  auto bg = Context::Background();
  ASSERT_TRUE(topo_.StartServer(AWG_TUNNEL_BIN));
  auto mgr = awg::NewManager("tavrio", env_->opts);
  ASSERT_TRUE(mgr->Connect(bg, topo_.ClientConfig("10.66.0.0/24")).ok());
  ASSERT_TRUE(eventually([&] { return mgr->TunnelInterfaceIndex() != 0; }));
  uint32_t first = mgr->TunnelInterfaceIndex();
  ASSERT_NE(first, 0u);
  ASSERT_TRUE(mgr->Connect(bg, topo_.ClientConfig("10.66.0.1/32")).ok());
  // The new tunnel's interface and routes appear asynchronously.
  std::string routes;
  // The result is dropped on purpose of the checks that follow, which show whether the index or
  // the routes were wrong.
  eventually([&] {
    uint32_t now = mgr->TunnelInterfaceIndex();
    routes = topo_.Client().IpOut("route show");
    return now != 0 && now != first && routes.find("10.66.0.1 dev tavrio-tunnel") != std::string::npos;
  });
  EXPECT_NE(mgr->TunnelInterfaceIndex(), first) << "a new interface";
  EXPECT_NE(routes.find("10.66.0.1 dev tavrio-tunnel"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("10.66.0.0/24"), std::string::npos) << routes;
  // Both tunnels handshake at once with the same key; an initiation that
  // follows the previous one within the flood window or timestamp granule
  // is refused and retried after the rekey timeout, so give the ping time.
  EXPECT_EQ(topo_.Client().Exec("ping -c 1 -w 10 10.66.0.1"), 0) << log_->get() << "\n--- server ---\n" << topo_.ServerLog();
  ASSERT_TRUE(mgr->Disconnect(bg).ok());
}

}  // namespace
}  // namespace tavrio::testing
