/*
 * Provides the process clock, which asks the OS on each reading, and a manual clock whose two
 * readings move together under one mutex.
 */
#include "base/clock.h"

#include "base/os.h"

namespace tavrio {
namespace {
class SysClock : public Clock {
 public:
  int64_t Now() const override { return os::MonotonicNanos(); }
  int64_t WallNow() const override { return os::WallNanos(); }
};
}  // namespace

Clock& SystemClock() {
  static SysClock c;
  return c;
}

ManualClock::ManualClock(int64_t start, int64_t wallStart) : now_(start), wall_(wallStart) {}

int64_t ManualClock::Now() const {
  std::lock_guard l(mu_);
  return now_;
}
int64_t ManualClock::WallNow() const {
  std::lock_guard l(mu_);
  return wall_;
}
int ManualClock::Subscribe(const std::function<void()>& fn) {
  std::lock_guard l(mu_);
  subs_.emplace_back(nextId_, fn);
  return nextId_++;
}
void ManualClock::Unsubscribe(int id) {
  std::lock_guard l(mu_);
  std::erase_if(subs_, [id](const auto& s) { return s.first == id; });
}
void ManualClock::Advance(int64_t nanos) {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard l(mu_);
    now_ += nanos;
    wall_ += nanos;
    // Callbacks are copied here and run after `mu_` is released, because one that calls Now() or
    // Subscribe() would deadlock on it. One unsubscribed in between can still run once.
    for (auto& s : subs_) fns.push_back(s.second);
  }
  for (auto& f : fns) f();
}

}  // namespace tavrio
