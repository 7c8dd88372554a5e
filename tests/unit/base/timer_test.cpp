#include "base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrio {
namespace {

using namespace std::chrono_literals;
constexpr int64_t kSec = 1'000'000'000;

TEST(TimerServiceTest, ManualClockFiresDueTimersInDeadlineOrder) {
  ManualClock clock;
  TimerService svc(clock);
  std::mutex mu;
  std::vector<int> fired;
  auto record = [&](int id) {
    std::lock_guard l(mu);
    fired.push_back(id);
  };
  Timer a(svc, [&] { record(1); }), b(svc, [&] { record(2); }), c(svc, [&] { record(3); });
  a.Mod(3 * kSec);
  b.Mod(1 * kSec);
  c.Mod(2 * kSec);
  c.Mod(10 * kSec);  // moved later: not due with the others
  a.Mod(1 * kSec / 2);  // moved earlier
  clock.Advance(5 * kSec);
  svc.WaitIdle();
  {
    std::lock_guard l(mu);
    EXPECT_EQ(fired, (std::vector<int>{1, 2}));
  }
  EXPECT_TRUE(c.IsPending());
  EXPECT_TRUE(c.Del());
  EXPECT_FALSE(c.Del());
  clock.Advance(10 * kSec);
  svc.WaitIdle();
  std::lock_guard l(mu);
  EXPECT_EQ(fired.size(), 2u);
}

// On the real clock the service thread sleeps until the earliest deadline:
// a timer re-armed earlier must wake it, one re-armed later must not fire
// at the old time.
TEST(TimerServiceTest, SystemClockFollowsDeadlinesMovedEitherWay) {
  TimerService svc(SystemClock());
  std::atomic<int> sooner{0}, later{0};
  Timer s(svc, [&] { ++sooner; });
  Timer l(svc, [&] { ++later; });
  s.Mod(3600 * kSec);
  std::this_thread::sleep_for(20ms);  // the thread now sleeps for an hour
  const auto armed = std::chrono::steady_clock::now();
  s.Mod(1'000'000);                   // 1 ms
  l.Mod(300'000'000);                 // 300 ms, then moved an hour away
  l.Mod(3600 * kSec);
  const auto limit = armed + 10s;
  while (sooner.load() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(sooner.load(), 1);
  std::this_thread::sleep_until(armed + 400ms);
  EXPECT_EQ(later.load(), 0);
  EXPECT_TRUE(l.IsPending());
}

}  // namespace
}  // namespace tavrio
