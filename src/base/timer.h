// One-shot timers driven by a Clock, all served by one thread per
// TimerService. A Timer fires its callback once, on the service thread, when
// the clock reaches its deadline; Mod re-arms it, Del disarms it.
//
// Thread-safety: every operation may be called from any thread, including
// from timer callbacks. Del and the Timer destructor wait for a running
// callback of that timer to finish (except when called from the callback
// itself), so a callback never outlives its Timer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/clock.h"

namespace tavrio {

class Timer;

class TimerService {
 public:
  explicit TimerService(Clock& clock);
  ~TimerService();  // stops the thread; timers must be gone or disarmed
  Clock& GetClock() const { return clock_; }

  // Blocks until no callback runs and no timer is due at the clock's current
  // reading. On a ManualClock this is the "processed" signal for tests: after
  // Advance, WaitIdle returns once every timer the advance made due (and any
  // due timer those callbacks armed) has fired. On a real clock it may wait
  // for timers that fall due meanwhile.
  void WaitIdle();

 private:
  friend class Timer;
  void run();
  void arm(Timer* t, int64_t deadline);
  bool disarm(Timer* t, bool wait);
  bool pending(const Timer* t) const;
  bool idleLocked() const;

  Clock& clock_;
  int subscription_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable doneCv_;  // a callback ended or the queue changed
  std::multimap<int64_t, Timer*> queue_;
  // The deadline the service thread sleeps until; the lowest value while it
  // is awake (it looks at the queue again before sleeping). Arming wakes it
  // only for an earlier deadline, so re-arming a timer on every packet costs
  // no wake-up.
  int64_t sleepUntil_;
  Timer* running_ = nullptr;
  bool stop_ = false;
  std::thread thread_;
};

class Timer {
 public:
  Timer(TimerService& svc, std::function<void()> fn) : svc_(svc), fn_(std::move(fn)) {}
  ~Timer() { svc_.disarm(this, true); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // (Re-)arms the timer to fire `nanos` from now.
  void Mod(int64_t nanos);
  // Disarms; returns whether it was pending.
  bool Del();
  bool IsPending() const { return svc_.pending(this); }

 private:
  friend class TimerService;
  TimerService& svc_;
  std::function<void()> fn_;
  bool armed_ = false;
  std::multimap<int64_t, Timer*>::iterator pos_;
};

}  // namespace tavrio
