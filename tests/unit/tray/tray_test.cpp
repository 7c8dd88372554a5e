// The tray's logic without a display: status to icon and tooltip, the
// poller's change detection, Stop, and the choice of a tray that does
// nothing when no session bus exists.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "core/tray/appearance.h"
#include "core/tray/new_manager.h"
#include "core/tray/noop_manager.h"
#include "core/tray/tray_manager.h"

namespace tavrio::tray {
namespace {

using namespace std::chrono_literals;

// The match is exact and case-sensitive: only "connected" gives the connected look, while
// "Connected", the empty string and "connecting" all fall back to the disconnected one.
TEST(Appearance, StatusToIconAndTooltip) {
  struct {
    const char* status;
    bool connected;
    const char* tooltip;
  } cases[] = {
      {"connected", true, "tavrio — Connected"},
      {"connecting", false, "tavrio — Disconnected"},
      {"disconnected", false, "tavrio — Disconnected"},
      {"error", false, "tavrio — Disconnected"},
      {"Connected", false, "tavrio — Disconnected"},
      {"", false, "tavrio — Disconnected"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(AppearanceFor("tavrio", tc.status), (Appearance{tc.connected, tc.tooltip})) << tc.status;
  }
}

// Records what the tray asked of the system tray; runs onReady on a thread
// of its own, as a tray thread would.
class fakeIndicator : public Indicator {
 public:
  // The record is shared rather than kept in the indicator, because the manager owns the indicator
  // and the test still has to read what it was told. mu guards the fields that the indicator's
  // setters write.
  struct log {
    std::mutex mu;
    std::vector<std::string> icons, tooltips;
    std::string showLabel, quitLabel;
    std::function<void()> onShow, onQuit, onActivate;
    int quits = 0;
    std::thread trayThread;
  };
  explicit fakeIndicator(std::shared_ptr<log> l) : l_(std::move(l)) {}
  // Returns at once and leaves the thread in the record. It has to be joined before the record
  // goes away, since destroying a joinable std::thread ends the process; start() does that.
  void Run(std::function<void()> onReady) override { l_->trayThread = std::thread(std::move(onReady)); }
  void SetIcon(std::string_view ico) override {
    std::lock_guard lk(l_->mu);
    l_->icons.emplace_back(ico);
  }
  void SetTooltip(const std::string& t) override {
    std::lock_guard lk(l_->mu);
    l_->tooltips.push_back(t);
  }
  void SetMenu(const std::string& s, std::function<void()> onShow, const std::string& q,
               std::function<void()> onQuit) override {
    std::lock_guard lk(l_->mu);
    l_->showLabel = s;
    l_->quitLabel = q;
    l_->onShow = std::move(onShow);
    l_->onQuit = std::move(onQuit);
  }
  void SetActivate(std::function<void()> f) override {
    std::lock_guard lk(l_->mu);
    l_->onActivate = std::move(f);
  }
  void Quit() override {
    std::lock_guard lk(l_->mu);
    ++l_->quits;
  }
  bool Shown() const override { return true; }

 private:
  std::shared_ptr<log> l_;
};

class Tray : public ::testing::Test {
 protected:
  // Returns only after the tray thread has finished onReady, so the first icon, tooltip and menu
  // are already recorded when a test looks at them.
  void start(Deps d) {
    mgr_ = std::make_unique<TrayManager>(std::make_unique<fakeIndicator>(log_), kInterval, clock_);
    mgr_->Start(std::move(d));
    log_->trayThread.join();  // onReady has run
  }
  // One poll period passes; returns once the poll it causes is over.
  void tick() {
    // The clock moves only when told to: 1500 ms is 1,500,000,000 ns. Waiting for idle afterwards
    // lets a test check counts without sleeping.
    clock_.Advance(std::chrono::nanoseconds(kInterval).count());
    mgr_->WaitIdle();
  }
  // The manager is destroyed while clock_ and log_, which it works with, still exist.
  void TearDown() override { mgr_.reset(); }
  size_t tooltipCount() {
    std::lock_guard lk(log_->mu);
    return log_->tooltips.size();
  }
  static constexpr auto kInterval = 1500ms;
  ManualClock clock_;
  std::shared_ptr<fakeIndicator::log> log_ = std::make_shared<fakeIndicator::log>();
  std::unique_ptr<TrayManager> mgr_;
};

TEST_F(Tray, StartAppliesStatusBuildsMenuAndPollerFollowsChanges) {
  // The status callback can run on a thread other than the test's, so the string has its own lock
  // and the counters are atomic.
  std::mutex mu;
  std::string status = "connected";
  std::atomic<int> queries{0}, shows{0}, quits{0};
  // The fields are filled by position: icon when connected, icon when not, title, the two menu
  // labels, then the status, show and quit callbacks.
  Deps d{"ON", "OFF", "tavrio", "Открыть", "Выйти",
         [&] {
           ++queries;
           std::lock_guard lk(mu);
           return status;
         },
         [&] { ++shows; }, [&] { ++quits; }};
  start(d);
  {
    std::lock_guard lk(log_->mu);
    EXPECT_EQ(log_->icons, std::vector<std::string>{"ON"});
    EXPECT_EQ(log_->tooltips, std::vector<std::string>{"tavrio — Connected"});
    EXPECT_EQ(log_->showLabel, "Открыть");
    EXPECT_EQ(log_->quitLabel, "Выйти");
    // The menu entry and the activation of the icon both lead to the show callback, hence two
    // shows. The record's mutex is held here and is not recursive, so these handlers must not call
    // the indicator's setters.
    log_->onShow();
    log_->onActivate();
    log_->onQuit();
  }
  EXPECT_EQ(shows, 2);
  EXPECT_EQ(quits, 1);

  // Unchanged status: the poller asks once a period but applies nothing.
  const int before = queries;
  // Stops 1 ms short of the period, at 1499 ms, where no query may happen yet. The next step of 1
  // ms completes it and causes exactly one.
  clock_.Advance(std::chrono::nanoseconds(kInterval - 1ms).count());
  mgr_->WaitIdle();
  EXPECT_EQ(queries, before) << "polled before the period was over";
  clock_.Advance(std::chrono::nanoseconds(1ms).count());
  mgr_->WaitIdle();
  tick();
  tick();
  // One poll comes from the completed first period and two from the ticks. The single tooltip is
  // still the one set at start.
  EXPECT_EQ(queries, before + 3);
  EXPECT_EQ(tooltipCount(), 1u);

  // Each change of the text is applied once; "connecting" then
  // "disconnected" re-applies the same look.
  for (const char* next : {"connecting", "disconnected", "connected"}) {
    const size_t n = tooltipCount();
    {
      std::lock_guard lk(mu);
      status = next;
    }
    tick();
    ASSERT_EQ(tooltipCount(), n + 1) << next;
    // A second period with the same text must leave the count alone, which shows that the poller
    // remembers the text it applied last.
    tick();
    EXPECT_EQ(tooltipCount(), n + 1) << next << " applied more than once";
  }
  std::lock_guard lk(log_->mu);
  EXPECT_EQ(log_->icons, (std::vector<std::string>{"ON", "OFF", "OFF", "ON"}));
  EXPECT_EQ(log_->tooltips, (std::vector<std::string>{"tavrio — Connected", "tavrio — Disconnected",
                                                      "tavrio — Disconnected", "tavrio — Connected"}));
}

TEST_F(Tray, EmptyIconsKeepTheIconAndAbsentStatusMeansDisconnected) {
  Deps d;
  // Only the title is set. With empty icon strings SetIcon is not called at all, and an empty
  // GetStatus must not be invoked but read as not connected.
  d.AppTitle = "tavrio";
  start(d);
  tick();
  std::lock_guard lk(log_->mu);
  EXPECT_TRUE(log_->icons.empty());
  EXPECT_EQ(log_->tooltips, std::vector<std::string>{"tavrio — Disconnected"});
  // Absent callbacks are harmless.
  log_->onShow();
  log_->onQuit();
}

TEST_F(Tray, StopIsIdempotentAndEndsPolling) {
  std::atomic<int> queries{0};
  Deps d;
  d.AppTitle = "tavrio";
  d.GetStatus = [&] {
    ++queries;
    return std::string("connected");
  };
  start(d);
  tick();
  EXPECT_EQ(queries, 2) << "start and one poll";
  mgr_->Stop();
  mgr_->Stop();
  // WaitIdle has to return even with the poller stopped, or these ticks would hang.
  tick();
  tick();
  EXPECT_EQ(queries, 2) << "the poller kept running after Stop";
  std::lock_guard lk(log_->mu);
  // Two calls to Stop reach the indicator as a single Quit.
  EXPECT_EQ(log_->quits, 1);
}

TEST(TrayChoice, NoSessionBusGivesATrayThatDoesNothing) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // The value is copied because the pointer from getenv may not survive the changes to the
  // environment below. After that, saved only tells whether the variable was set, so that a
  // variable set to an empty value is restored as such and an unset one is unset again.
  std::string keep = saved ? saved : "";
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_FALSE(SessionBusAvailable());
  auto m = NewManager("tavrio");
  // The cast succeeds only if the object really is a NoopManager, so the choice itself is checked
  // and not just its behaviour.
  EXPECT_NE(dynamic_cast<NoopManager*>(m.get()), nullptr);
  m->Start({});
  m->Stop();
  m->Stop();
  // A bus address that nothing answers on counts as no bus.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tavrio-test-bus", 1);
  EXPECT_FALSE(SessionBusAvailable());
  if (saved) {
    setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

}  // namespace
}  // namespace tavrio::tray
