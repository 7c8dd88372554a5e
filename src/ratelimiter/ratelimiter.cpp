/*
 * Decides for each source address whether one more handshake fits its allowance, keeping tokens as
 * nanoseconds of elapsed time. Calls to Allow also drive the removal of idle entries, so no timer
 * is needed.
 */
#include "ratelimiter/ratelimiter.h"

#include <algorithm>

namespace tavrio::ratelimiter {

Ratelimiter::Ratelimiter(std::function<int64_t()> now) : now_(std::move(now)) { lastCollect_ = now_(); }

void Ratelimiter::collectLocked(int64_t now) {
  if (now - lastCollect_ < kGarbageCollectTime) return;
  lastCollect_ = now;
  for (auto it = table_.begin(); it != table_.end();) {
    // A bucket refills from empty in 250 ms, so one idle for over a second is full and dropping it
    // loses nothing.
    if (now - it->second.lastTime > kGarbageCollectTime) {
      it = table_.erase(it);
    } else {
      ++it;
    }
  }
}

bool Ratelimiter::Allow(std::span<const uint8_t> ip) {
  // One bucket per IPv4 address and per IPv6 /64: a host controls its whole
  // /64, so finer buckets would let it multiply its allowance.
  const size_t keyLen = ip.size() == 16 ? 8 : ip.size();
  std::string key(reinterpret_cast<const char*>(ip.data()), keyLen);
  key.push_back(static_cast<char>(ip.size()));
  const int64_t now = now_();
  std::lock_guard lock(mu_);
  collectLocked(now);
  auto it = table_.find(key);
  if (it == table_.end()) {
    table_.emplace(std::move(key), Entry{now, kMaxTokens - kPacketCost});
    return true;
  }
  Entry& e = it->second;
  // One nanosecond earns one token: after 30 ms an empty bucket holds 30000000, short of the
  // 50000000 a handshake costs.
  e.tokens = std::min(kMaxTokens, e.tokens + (now - e.lastTime));
  e.lastTime = now;
  if (e.tokens >= kPacketCost) {
    e.tokens -= kPacketCost;
    return true;
  }
  return false;
}

void Ratelimiter::Close() {
  std::lock_guard lock(mu_);
  table_.clear();
}

size_t Ratelimiter::EntriesForTest() const {
  std::lock_guard lock(mu_);
  return table_.size();
}

}  // namespace tavrio::ratelimiter
