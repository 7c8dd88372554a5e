// Fixed keys for configuration texts in tests.
#pragma once

#include <array>
#include <string>

#include "conf/key.h"

namespace tavrio::conf::testing {

inline Key FilledKey(uint8_t b) {
  std::array<uint8_t, 32> bytes;
  bytes.fill(b);
  return Key(bytes);
}
inline std::string B64(uint8_t b) { return FilledKey(b).Base64(); }

}  // namespace tavrio::conf::testing
