// Random sources for codec tests: a predictable byte sequence and one that
// fails.
#pragma once

#include <cstdint>
#include <span>

#include "device/obfs/random.h"

namespace tavrio::device::obfs::testing {

// Yields next, next+step, next+2*step, ... (mod 256).
class SeqRandom final : public Random {
 public:
  explicit SeqRandom(uint8_t first = 0, uint8_t step = 1) : next_(first), step_(step) {}
  Status Fill(std::span<uint8_t> out) override {
    for (auto& b : out) {
      b = next_;
      next_ = static_cast<uint8_t>(next_ + step_);
    }
    return OK();
  }

 private:
  uint8_t next_;
  uint8_t step_;
};

// Yields the same byte forever.
class ConstRandom final : public Random {
 public:
  explicit ConstRandom(uint8_t v) : v_(v) {}
  Status Fill(std::span<uint8_t> out) override {
    for (auto& b : out) b = v_;
    return OK();
  }

 private:
  uint8_t v_;
};

class FailingRandom final : public Random {
 public:
  Status Fill(std::span<uint8_t>) override { return Error("entropy exhausted"); }
};

}  // namespace tavrio::device::obfs::testing
