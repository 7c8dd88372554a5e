/*
 * Runs timer callbacks one at a time on a single thread, earliest deadline first. Arming and
 * disarming edit the queue under mu_, while the thread sleeps until the first deadline, or until
 * notified when the queue is empty. sleepUntil_ publishes what the thread is waiting for, so
 * others can tell whether it needs waking.
 */
#include "base/timer.h"

#include <limits>

#include "base/named_thread.h"

namespace tavrio {
namespace {
// Below any other deadline, so arm() sends no wake-up while the thread is awake: it looks at the
// queue again before it sleeps.
constexpr int64_t kAwake = std::numeric_limits<int64_t>::min();
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
}  // namespace

TimerService::TimerService(Clock& clock) : clock_(clock), sleepUntil_(kAwake) {
  // A manual clock's jump wakes the thread only when it makes a timer due.
  subscription_ = clock_.Subscribe([this] {
    std::lock_guard l(mu_);
    if (clock_.Now() >= sleepUntil_) cv_.notify_all();
  });
  thread_ = NamedThread("timers", [this] { run(); });
}

TimerService::~TimerService() {
  clock_.Unsubscribe(subscription_);
  {
    std::lock_guard l(mu_);
    // Timers still queued at this point are dropped without running; a callback in progress is
    // finished before join returns.
    stop_ = true;
    cv_.notify_all();
  }
  thread_.join();
}

void TimerService::run() {
  std::unique_lock l(mu_);
  while (!stop_) {
    if (queue_.empty()) {
      sleepUntil_ = kNever;
      cv_.wait(l);
      sleepUntil_ = kAwake;
      continue;
    }
    const int64_t now = clock_.Now();
    auto it = queue_.begin();
    if (it->first > now) {
      // A manual clock wakes us through the subscription; a real one by time.
      sleepUntil_ = it->first;
      cv_.wait_for(l, std::chrono::nanoseconds(it->first - now));
      sleepUntil_ = kAwake;
      continue;
    }
    Timer* t = it->second;
    queue_.erase(it);
    t->armed_ = false;
    running_ = t;
    // The callback is copied and `t` is not touched after the unlock. Running without mu_ lets the
    // callback arm or disarm timers, which takes that lock.
    std::function<void()> fn = t->fn_;
    l.unlock();
    fn();
    l.lock();
    running_ = nullptr;
    doneCv_.notify_all();
  }
}

void TimerService::arm(Timer* t, int64_t deadline) {
  bool wake;
  {
    std::lock_guard l(mu_);
    // Re-arming replaces the old entry, so a timer is queued at most once.
    if (t->armed_) queue_.erase(t->pos_);
    t->pos_ = queue_.emplace(deadline, t);
    t->armed_ = true;
    // A later deadline is found when the thread wakes for the earlier one.
    wake = deadline < sleepUntil_;
    doneCv_.notify_all();
  }
  if (wake) cv_.notify_one();
}

bool TimerService::disarm(Timer* t, bool wait) {
  std::unique_lock l(mu_);
  const bool was = t->armed_;
  if (t->armed_) {
    queue_.erase(t->pos_);
    t->armed_ = false;
    doneCv_.notify_all();
  }
  // On the timer thread this wait would never end, because a callback would be waiting for itself
  // to return.
  if (wait && std::this_thread::get_id() != thread_.get_id()) {
    doneCv_.wait(l, [&] { return running_ != t; });
  }
  return was;
}

bool TimerService::idleLocked() const {
  // Timers due in the future do not count as work; one that is due but not yet started does.
  return running_ == nullptr && (queue_.empty() || queue_.begin()->first > clock_.Now());
}

void TimerService::WaitIdle() {
  std::unique_lock l(mu_);
  doneCv_.wait(l, [this] { return idleLocked(); });
}

bool TimerService::pending(const Timer* t) const {
  std::lock_guard l(mu_);
  return t->armed_;
}

void Timer::Mod(int64_t nanos) { svc_.arm(this, svc_.clock_.Now() + nanos); }

bool Timer::Del() { return svc_.disarm(this, false); }

}  // namespace tavrio
