// Whether the system's processors have time to spare, from the idle time
// the system itself counts over all of them. Work handed from one thread to
// another runs in parallel only on a processor nobody else needs; when all
// of them are busy, the hand-over costs (the data moving between caches,
// the wake-ups) without buying anything.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "base/error.h"

namespace tavrio::platform {

// Idle and total processor time since boot, summed over all processors, in
// the system's own units (Linux: /proc/stat, Windows: GetSystemTimes).
struct CpuTimes {
  uint64_t idle = 0;
  uint64_t total = 0;
};
[[nodiscard]] Result<CpuTimes> ReadCpuTimes();

class SpareProcessors {
 public:
  using Reader = std::function<Result<CpuTimes>()>;
  using Clock = std::chrono::steady_clock;

  // `processors`: how many the counters cover (0: as many as this process
  // may run on at once, std::thread::hardware_concurrency).
  explicit SpareProcessors(Reader read = ReadCpuTimes, unsigned processors = 0,
                           std::chrono::milliseconds period = std::chrono::milliseconds(100));

  // True when the system left at least half a processor idle over the last
  // period, and until the first period is over or when its counters cannot
  // be read. Reads the counters at most once a period; between reads, and
  // while another thread reads them, it is one atomic load. Thread-safe.
  bool Ask(Clock::time_point now = Clock::now());

 private:
  const Reader read_;
  const unsigned processors_;
  const Clock::duration period_;
  std::atomic<int64_t> next_;  // when to read again, Clock ticks
  std::atomic<bool> spare_{true};
  std::mutex mu_;  // one reader of the counters at a time
  CpuTimes last_;
  bool haveLast_ = false;
};

}  // namespace tavrio::platform
