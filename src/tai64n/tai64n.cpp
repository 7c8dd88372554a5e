/*
 * Writes seconds and nanoseconds most significant byte first, which lets After order timestamps
 * with memcmp.
 */
#include "tai64n/tai64n.h"

#include <cstring>

namespace tavrio::tai64n {

Timestamp FromUnixNano(int64_t unixNano) {
  Timestamp t{};
  const uint64_t secs = kBase + static_cast<uint64_t>(unixNano / 1000000000);
  // Clearing the low 24 bits turns 500000000 into 486539264, which is 29 * 2^24.
  const uint32_t nanos = static_cast<uint32_t>(unixNano % 1000000000) & ~uint32_t{0xffffff};
  for (int i = 0; i < 8; ++i) t[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return t;
}

bool After(const Timestamp& a, const Timestamp& b) { return std::memcmp(a.data(), b.data(), a.size()) > 0; }

}  // namespace tavrio::tai64n
