// Waiting for a condition in tests instead of sleeping and hoping.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tavrio::testing {

// Polls `cond` until it holds or `limit` has passed; returns its last value.
// The limit is a generous bound for a loaded machine, not a speed target.
inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit,
                      std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(every);
  }
  return cond();
}

}  // namespace tavrio::testing
