// An injectable time source. Code that waits or measures time (the engine's
// timers, key ages and rate limits, debounces, pollers) reads a Clock, so
// tests drive it with a ManualClock instead of sleeping.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace tavrio {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic nanoseconds (arbitrary origin).
  virtual int64_t Now() const = 0;
  // Wall-clock Unix time in nanoseconds.
  virtual int64_t WallNow() const = 0;
  // `fn` is called whenever the clock jumps (manual clocks); real clocks
  // never call it. Returns an id for Unsubscribe.
  virtual int Subscribe(const std::function<void()>& fn) { return 0; }
  virtual void Unsubscribe(int id) {}
};

// The process clock (os::MonotonicNanos: time asleep counts towards key age).
Clock& SystemClock();

// A clock that only moves when told to. Thread-safe.
class ManualClock : public Clock {
 public:
  explicit ManualClock(int64_t start = 1000000000000LL, int64_t wallStart = 1700000000000000000LL);
  int64_t Now() const override;
  int64_t WallNow() const override;
  int Subscribe(const std::function<void()>& fn) override;
  void Unsubscribe(int id) override;
  // Moves both readings forward and wakes the subscribers.
  void Advance(int64_t nanos);

 private:
  mutable std::mutex mu_;
  int64_t now_, wall_;
  int nextId_ = 1;
  std::vector<std::pair<int, std::function<void()>>> subs_;
};

}  // namespace tavrio
