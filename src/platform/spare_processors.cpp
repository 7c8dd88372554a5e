/*
 * Samples the processor counters at most once a period and keeps a yes-or-no answer that other
 * calls read without locking. The mutex guards the previous sample, from which each new one is
 * subtracted.
 */
#include "platform/spare_processors.h"

#include <algorithm>
#include <thread>

namespace tavrio::platform {

SpareProcessors::SpareProcessors(Reader read, unsigned processors, std::chrono::milliseconds period)
    : read_(std::move(read)),
      processors_(processors > 0 ? processors : std::max(1u, std::thread::hardware_concurrency())),
      period_(period),
      next_(Clock::time_point::min().time_since_epoch().count()) {}

bool SpareProcessors::Ask(Clock::time_point now) {
  const int64_t t = now.time_since_epoch().count();
  if (t < next_.load(std::memory_order_relaxed)) return spare_.load(std::memory_order_relaxed);
  std::unique_lock l(mu_, std::try_to_lock);
  // Checked again under the lock, since another thread may have finished a reading in between.
  if (!l.owns_lock() || t < next_.load(std::memory_order_relaxed)) return spare_.load(std::memory_order_relaxed);
  next_.store((now + period_).time_since_epoch().count(), std::memory_order_relaxed);
  const Result<CpuTimes> times = read_();
  if (!times) {
    // Drops the old sample, so the next good reading only sets a new starting point.
    haveLast_ = false;
    spare_.store(true, std::memory_order_relaxed);
    return true;
  }
  if (haveLast_ && times->total > last_.total && times->idle >= last_.idle) {
    // Idle share of the period, in processors: at least half a one spare.
    const uint64_t idle = times->idle - last_.idle;
    const uint64_t total = times->total - last_.total;
    // With 4 processors and a total of 40, an idle of 5 gives 2*5*4 = 40, just enough; 4 gives 32,
    // too little.
    spare_.store(2 * idle * processors_ >= total, std::memory_order_relaxed);
  }
  last_ = *times;
  haveLast_ = true;
  return spare_.load(std::memory_order_relaxed);
}

}  // namespace tavrio::platform
