// Per-source token-bucket limiter for handshake messages processed while the
// device is under load: each source address may have 20 handshakes per
// second with a burst of 5. IPv6 sources are grouped by their /64 prefix.
//
// Thread-safe. Entries idle for more than a second are dropped lazily.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

namespace tavrio::ratelimiter {

class Ratelimiter {
 public:
  static constexpr int64_t kPacketsPerSecond = 20;
  static constexpr int64_t kPacketsBurstable = 5;
  static constexpr int64_t kPacketCost = 1000000000 / kPacketsPerSecond;
  static constexpr int64_t kMaxTokens = kPacketCost * kPacketsBurstable;
  static constexpr int64_t kGarbageCollectTime = 1000000000;

  // `now` returns monotonic nanoseconds (injectable for tests).
  explicit Ratelimiter(std::function<int64_t()> now);

  // True when a handshake from address `ip` (4 or 16 bytes) may be processed.
  [[nodiscard]] bool Allow(std::span<const uint8_t> ip);

  // Forgets every source.
  void Close();

  size_t EntriesForTest() const;

 private:
  struct Entry {
    int64_t lastTime = 0;
    int64_t tokens = 0;
  };
  void collectLocked(int64_t now);

  std::function<int64_t()> now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> table_;
  int64_t lastCollect_ = 0;
};

}  // namespace tavrio::ratelimiter
