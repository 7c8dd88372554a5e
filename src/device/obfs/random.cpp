#include "device/obfs/random.h"

#include <pthread.h>
#include <sodium.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace tavrio::device::obfs {
namespace {

// Bumped in every child after fork, so no two processes continue one stream.
std::atomic<uint64_t> forkGeneration{0};

// A per-thread generator with fast key erasure: a 32-byte key drives the
// ChaCha20 stream; every refill produces the next key first (the old one is
// overwritten at once) and a block of output that is wiped as it is handed
// out. Seeded from the system CSPRNG (getrandom through libsodium). This
// keeps one system call per kilobyte instead of one per value.
class Stream {
 public:
  ~Stream() { sodium_memzero(this, sizeof *this); }

  void fill(uint8_t* out, size_t n) {
    if (gen_ != forkGeneration.load(std::memory_order_relaxed) || !seeded_) reseed();
    while (n > 0) {
      if (pos_ == sizeof block_) refill();
      const size_t take = std::min(n, sizeof block_ - pos_);
      std::memcpy(out, block_ + pos_, take);
      sodium_memzero(block_ + pos_, take);
      pos_ += take;
      out += take;
      n -= take;
    }
  }

 private:
  void reseed() {
    randombytes_buf(key_, sizeof key_);
    gen_ = forkGeneration.load(std::memory_order_relaxed);
    seeded_ = true;
    pos_ = sizeof block_;
  }
  void refill() {
    uint8_t next[sizeof key_ + sizeof block_];
    randombytes_buf_deterministic(next, sizeof next, key_);
    std::memcpy(key_, next, sizeof key_);
    std::memcpy(block_, next + sizeof key_, sizeof block_);
    sodium_memzero(next, sizeof next);
    pos_ = 0;
  }

  uint8_t key_[randombytes_SEEDBYTES];
  uint8_t block_[1024];
  size_t pos_ = sizeof block_;
  uint64_t gen_ = 0;
  bool seeded_ = false;
};

class SystemSource final : public Random {
 public:
  SystemSource() {
    // sodium_init fails only when the system offers no entropy source; there
    // is nothing sensible to run without one.
    if (sodium_init() < 0) std::abort();
    pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1, std::memory_order_relaxed); });
  }
  Status Fill(std::span<uint8_t> out) override {
    thread_local Stream stream;
    if (!out.empty()) stream.fill(out.data(), out.size());
    return OK();
  }
};

}  // namespace

Random& SystemRandom() {
  static SystemSource r;
  return r;
}

Result<uint64_t> UniformInRange(Random& r, uint64_t lo, uint64_t hi) {
  if (lo > hi) return Error("empty range");
  const uint64_t span = hi - lo;  // range size minus one
  uint8_t b[8];
  for (;;) {
    if (auto st = r.Fill(b); !st) return st.error();
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    if (span == std::numeric_limits<uint64_t>::max()) return v;
    const uint64_t n = span + 1;
    // Values below 2^64 mod n form a partial block; rejecting them leaves a
    // whole number of blocks, so every result is equally likely.
    const uint64_t threshold = (0 - n) % n;
    if (v >= threshold) return lo + v % n;
  }
}

}  // namespace tavrio::device::obfs
