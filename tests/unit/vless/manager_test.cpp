/*
 * Tests the manager that connects and disconnects the tunnel, using a scripted proxy core and a
 * fake network. Connect turns an envelope into a document, hands it to the core and then polls the
 * network for the tunnel interface; a failed attempt is repeated once unless the context has
 * ended. Each test decides through onApply whether the interface appears, the apply fails or the
 * core logs something. Log lines are forwarded asynchronously, so a test has to wait for a line in
 * the captured log before relying on it.
 */
#include "vless/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <thread>

#include "base/log.h"
#include "proxycore/engine_core.h"
#include "proxycore/log_stream.h"
#include "support/log_capture.h"
#include "support/wait_until.h"
#include "unit/netcfg/fake_network.h"

namespace tavrio::vless {
namespace {

using namespace std::chrono_literals;
using testing::FakeNetwork;

// A proxy core whose apply does what the test scripts.
class FakeCore final : public proxycore::Core {
 public:
  // The default succeeds without creating an interface, so a Connect that relies on it fails while
  // waiting for the link. It is not guarded by mu and has to be set before Connect runs.
  std::function<Status(std::string_view)> onApply = [](std::string_view) { return OK(); };
  // Guards documents and home, which a connecting thread may write while the test reads.
  std::mutex mu;
  std::vector<std::string> documents;
  std::string home;
  std::atomic<int> shutdowns{0}, clears{0}, subscriptions{0};
  proxycore::LogStream logs;

  void SetHomeDir(const std::string& dir) override {
    std::lock_guard lk(mu);
    home = dir;
  }
  Status ParseAndApply(std::string_view doc) override {
    {
      // The document is recorded first and the lock released before onApply runs. A test can then
      // see through Applies() that an apply has begun while onApply is still blocked; holding mu
      // across the call would block Applies() as well.
      std::lock_guard lk(mu);
      documents.emplace_back(doc);
    }
    return onApply(doc);
  }
  void Shutdown() override { ++shutdowns; }
  void ClearTunRecord() override { ++clears; }
  std::shared_ptr<proxycore::LogSubscription> SubscribeLogs() override {
    ++subscriptions;
    return logs.Subscribe();
  }
  void Unsubscribe(const std::shared_ptr<proxycore::LogSubscription>& s) override { logs.Unsubscribe(s); }
  size_t Applies() {
    std::lock_guard lk(mu);
    return documents.size();
  }
};

const std::string kEnvelope = R"({"data": {"mihomo_config": {"proxies": [], "tun": {"stack": "system"}}}})";

class VLESSManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log output is global to the process, so TearDown has to reset it for the next test.
    log::SetOutput(capture);
    log::SetTimestamps(false);
    // The process id keeps test processes that run at the same time apart.
    home = ::testing::TempDir() + "vless-home-" + std::to_string(getpid());
  }
  void TearDown() override { log::Reset(); }

  // The waiting time is the number of tries times the 1ms interval, and it shows up in error
  // texts: 3 tries give "not found after 3ms". A null core means the fixture's fake one.
  std::shared_ptr<tunnel::Manager> make(std::shared_ptr<proxycore::Core> core = nullptr, int tries = 3) {
    ManagerOptions o;
    o.core = core ? core : this->core;
    o.net = net;
    o.homeDir = home;
    o.ifindexTries = tries;
    o.ifindexInterval = 1ms;
    o.removalTimeout = 1ms;
    return NewManager("tavrio", o);
  }
  // The core's apply brings up the interface the document names.
  void appliesCreateTheInterface() {
    core->onApply = [this](std::string_view) {
      // A second apply finds the link already there and must not add it twice.
      if (!net->LinkByName("tavrio-vless")) net->AddLink("tavrio-vless", true, "tun");
      return OK();
    };
  }
  std::string status(tunnel::Manager& m) { return *m.GetStatus(Context::Background()); }
  bool logged(const std::string& s) { return capture->get().find(s) != std::string::npos; }

  std::shared_ptr<testing::LogCapture> capture = std::make_shared<testing::LogCapture>();
  std::shared_ptr<FakeNetwork> net = std::make_shared<FakeNetwork>();
  std::shared_ptr<FakeCore> core = std::make_shared<FakeCore>();
  std::string home;
  Context bg = Context::Background();
};

TEST_F(VLESSManagerTest, ConnectsWhenTheInterfaceAppears) {
  // Takes index 1, so the tunnel gets index 2 and cannot be mistaken for the first link.
  net->AddLink("eth0");
  appliesCreateTheInterface();
  auto m = make();
  // The home folder reaches the core when the manager is made, before any Connect.
  EXPECT_EQ(core->home, home);
  EXPECT_EQ(status(*m), "disconnected");
  ASSERT_TRUE(m->Connect(bg, kEnvelope).ok());
  EXPECT_EQ(status(*m), "connected");
  EXPECT_TRUE(*m->IsConnected(bg));
  EXPECT_EQ(m->TunnelInterfaceIndex(), 2u);
  EXPECT_EQ(core->documents.at(0),
            R"({"proxies":[],"tun":{"device":"tavrio-vless","enable":true,"stack":"system"}})");
  EXPECT_TRUE(logged("[vless] tunnel connected name=tavrio-vless ifindex=2\n"));

  // Connecting again applies the new document to the running core: no shutdown.
  ASSERT_TRUE(m->Connect(bg, kEnvelope).ok());
  EXPECT_EQ(core->Applies(), 2u);
  EXPECT_EQ(core->shutdowns.load(), 0);
}

TEST_F(VLESSManagerTest, BlankBodyLeavesTheStatusAlone) {
  appliesCreateTheInterface();
  auto m = make();
  ASSERT_TRUE(m->Connect(bg, kEnvelope).ok());
  // Blank input is refused before the status changes, so the running tunnel still counts as
  // connected and the core gets no second document.
  auto st = m->Connect(bg, " \r\n\t ");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "empty vless config");
  EXPECT_EQ(status(*m), "connected");
  EXPECT_EQ(core->Applies(), 1u);
}

TEST_F(VLESSManagerTest, RejectedEnvelopeIsAnErrorWithoutTouchingTheCore) {
  auto m = make();
  auto st = m->Connect(bg, R"({"error": {"code": "not_found", "localized_message": "gone"}, "data": {}})");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "vless: server error not_found: gone");
  // Unlike a blank body, a refused envelope does set the status to error, although the core was
  // never called.
  EXPECT_EQ(status(*m), "error");
  EXPECT_EQ(core->Applies(), 0u);
}

TEST_F(VLESSManagerTest, AdapterThatNeverComesUpFailsTwiceWithTheLastTUNError) {
  core->onApply = [this](std::string_view) {
    // The text contains "TUN" and has error level, so it is remembered and added to the final
    // error.
    core->logs.Publish(proxycore::LevelError, "Start TUN listening error: device busy");
    // The forwarder records the error before it writes the line.
    EXPECT_TRUE(testing::WaitUntil([&] { return logged("device busy"); }, 10s));
    return OK();
  };
  // A leftover of an earlier run, removed between the attempts.
  net->AddLink("tavrio-vless-old", true, "tun");
  // Four tries of 1ms give the "after 4ms" in the expected text.
  auto m = make(nullptr, 4);
  auto st = m->Connect(bg, kEnvelope);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "vless adapter \"tavrio-vless\" never came up: interface \"tavrio-vless\" not found after 4ms: "
            "Start TUN listening error: device busy");
  EXPECT_EQ(core->Applies(), 2u);
  // Both failed attempts are cleaned up, the last one included, so shutdowns and cleared records
  // match the two applies.
  EXPECT_EQ(core->shutdowns.load(), 2);
  EXPECT_EQ(core->clears.load(), 2);
  // The leftover's name begins with the tunnel name, which is why the clean-up between attempts
  // takes it.
  EXPECT_FALSE(net->LinkByName("tavrio-vless-old").ok());
  EXPECT_TRUE(logged("[vless] start attempt 1/2 failed: vless adapter \"tavrio-vless\" never came up"));
  EXPECT_TRUE(logged("[vless] start attempt 2/2 failed: "));
  EXPECT_TRUE(logged("[mihomo] error Start TUN listening error: device busy\n"));
  EXPECT_EQ(status(*m), "error");
  EXPECT_EQ(m->TunnelInterfaceIndex(), 0u);
}

TEST_F(VLESSManagerTest, TUNErrorOfAnEarlierAttemptIsNotBlamed) {
  int applies = 0;
  core->onApply = [&](std::string_view) {
    // Only the first attempt logs a TUN error. The second must start with nothing remembered, or
    // the old complaint would end up in the final text.
    if (++applies == 1) {
      core->logs.Publish(proxycore::LevelError, "TUN stale complaint");
      EXPECT_TRUE(testing::WaitUntil([&] { return logged("TUN stale complaint"); }, 10s));
    }
    // Warnings and errors without "TUN" are never recorded.
    core->logs.Publish(proxycore::LevelWarning, "TUN warning only");
    core->logs.Publish(proxycore::LevelError, "dns failed");
    // This line is published last, so once it is in the log the warning before it has been handled
    // too.
    EXPECT_TRUE(testing::WaitUntil([&] { return logged("[mihomo] error dns failed"); }, 10s));
    return OK();
  };
  auto m = make();
  auto st = m->Connect(bg, kEnvelope);
  ASSERT_FALSE(st.ok());
  // The text ends after the time, with no core message added.
  EXPECT_EQ(st.error().Text(),
            "vless adapter \"tavrio-vless\" never came up: interface \"tavrio-vless\" not found after 3ms");
  EXPECT_TRUE(logged("[mihomo] warning TUN warning only\n"));
}

// An error from the core itself gets the prefix "parse mihomo config: " and is retried like a
// missing interface, hence two applies.
TEST_F(VLESSManagerTest, ApplyFailureIsWrappedAndRetried) {
  core->onApply = [](std::string_view) {
    return Error("proxy \"a\": reality-opts (REALITY) is not supported");
  };
  auto m = make();
  auto st = m->Connect(bg, kEnvelope);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "parse mihomo config: proxy \"a\": reality-opts (REALITY) is not supported");
  EXPECT_EQ(core->Applies(), 2u);
  EXPECT_EQ(status(*m), "error");
}

TEST_F(VLESSManagerTest, EndedContextStopsAfterTheFirstFailure) {
  auto ctx = Context::WithCancel(bg);
  // Cancelled before Connect, yet the first apply still runs. The wait for the interface then
  // reports the cancellation, and no second attempt follows.
  ctx.Cancel();
  auto m = make();
  auto st = m->Connect(ctx, kEnvelope);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "vless adapter \"tavrio-vless\" never came up: context canceled");
  EXPECT_EQ(core->Applies(), 1u);
  EXPECT_EQ(status(*m), "error");
}

TEST_F(VLESSManagerTest, StatusIsConnectingWhileAnAttemptRuns) {
  std::atomic<bool> release{false};
  core->onApply = [&](std::string_view) {
    // Holds the attempt open until the main thread has looked at the status.
    EXPECT_TRUE(testing::WaitUntil([&] { return release.load(); }, 30s));
    net->AddLink("tavrio-vless", true, "tun");
    return OK();
  };
  auto m = make();
  std::thread t([&] { EXPECT_TRUE(m->Connect(bg, kEnvelope).ok()); });
  // Makes sure Connect has reached the core; checking the status earlier could still find
  // "disconnected".
  EXPECT_TRUE(testing::WaitUntil([&] { return core->Applies() == 1; }, 10s));
  EXPECT_EQ(status(*m), "connecting");
  EXPECT_FALSE(*m->IsConnected(bg));
  release = true;
  // Connect has returned after the join, so the final status can be read. The thread also uses
  // locals of this test and must end before them.
  t.join();
  EXPECT_EQ(status(*m), "connected");
}

TEST_F(VLESSManagerTest, DisconnectShutsTheCoreDown) {
  appliesCreateTheInterface();
  auto m = make();
  ASSERT_TRUE(m->Connect(bg, kEnvelope).ok());
  // The fake core leaves its interface behind: the manager says so.
  ASSERT_TRUE(m->Disconnect(bg).ok());
  // One shutdown and one cleared record, as the successful Connect caused neither.
  EXPECT_EQ(core->shutdowns.load(), 1);
  EXPECT_EQ(core->clears.load(), 1);
  EXPECT_EQ(status(*m), "disconnected");
  EXPECT_EQ(m->TunnelInterfaceIndex(), 0u);
  EXPECT_TRUE(logged("[vless] adapter \"tavrio-vless\" still present after shutdown"));

  // Empties the capture so that the search below sees only what the second Disconnect logs.
  capture->clear();
  (void)net->DeleteLink(net->LinkByName("tavrio-vless")->index);
  // Disconnecting when already disconnected succeeds, and with the link gone there is no warning.
  ASSERT_TRUE(m->Disconnect(bg).ok());
  EXPECT_FALSE(logged("still present"));
  EXPECT_EQ(status(*m), "disconnected");
}

// The program quitting with the tunnel up ends the manager: the core it
// started goes down with it; a manager that started nothing leaves the core
// alone.
TEST_F(VLESSManagerTest, EndingTheManagerShutsDownTheCoreItStarted) {
  appliesCreateTheInterface();
  // This manager is destroyed at once without having connected.
  make().reset();
  EXPECT_EQ(core->shutdowns.load(), 0);

  auto m = make();
  ASSERT_TRUE(m->Connect(bg, kEnvelope).ok());
  // Drops the test's reference without a Disconnect, so the shutdown has to come from the
  // manager's own end.
  m.reset();
  EXPECT_EQ(core->shutdowns.load(), 1);
  EXPECT_EQ(core->clears.load(), 1);
}

TEST_F(VLESSManagerTest, OneLogForwardingPerCoreWithEveryLevelName) {
  auto a = make();
  auto b = make();
  EXPECT_EQ(core->subscriptions.load(), 1) << "managers of one core share its log forwarding";
  // Levels 0 to 4 have names; 9 stands for a level without one and is logged as "unknown".
  for (int level : {0, 1, 2, 3, 4, 9}) core->logs.Publish(level, "event " + std::to_string(level));
  core->logs.Publish(proxycore::LevelInfo, "forged\n2026/01/01 00:00:00 [app] line");
  // Waits for the message published last, so the six before it are in the log when they are
  // checked.
  EXPECT_TRUE(testing::WaitUntil([&] { return logged("[mihomo] info forged"); }, 10s));
  for (const char* line :
       {"[mihomo] debug event 0\n", "[mihomo] info event 1\n", "[mihomo] warning event 2\n",
        "[mihomo] error event 3\n", "[mihomo] silent event 4\n", "[mihomo] unknown event 9\n"}) {
    EXPECT_TRUE(logged(line)) << line;
  }
  // The line break inside the message must not reach the log as it is, or the rest would look like
  // a separate entry.
  EXPECT_FALSE(logged("\n2026/01/01 00:00:00 [app] line"))
      << "a core's text cannot start a log line of its own";
}

// The process's own core refuses what the engine cannot run, naming it, and
// otherwise says the engine is not there yet; it never reports success.
// The process's own core refuses what it cannot run before it starts
// anything (this test runs in the host's namespace: nothing may come up).
TEST_F(VLESSManagerTest, OwnCoreRefusesBeforeRunning) {
  // Uses the process's real core in place of the fake one; the fake network and the short waits
  // stay.
  auto m = make(proxycore::DefaultCore());
  const std::string reality = R"({"data": {"mihomo_config": {"proxies": [{"name": "r", "type": "vless",
    "server": "s", "port": 443, "uuid": "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "tls": true,
    "reality-opts": {"public-key": "k"}}]}}})";
  auto st = m->Connect(bg, reality);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "parse mihomo config: proxy \"r\": reality-opts (REALITY) is not supported");
  EXPECT_EQ(status(*m), "error");

  // The proxy list is empty here, so the refusal can only come from the tun section.
  const std::string badHijack =
      R"({"data": {"mihomo_config": {"proxies": [], "tun": {"dns-hijack": ["tls://any:853"]}}}})";
  // The same manager is used again, so an earlier refusal does not keep it from handling a new
  // document.
  st = m->Connect(bg, badHijack);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "parse mihomo config: tun: dns-hijack entry \"tls://any:853\" cannot be read");
  EXPECT_EQ(status(*m), "error");
}

}  // namespace
}  // namespace tavrio::vless
