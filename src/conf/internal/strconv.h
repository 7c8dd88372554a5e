// Decimal conversions whose failures read like the platform conversion the
// configuration format was defined against:
//   strconv.Atoi: parsing "x": invalid syntax
//   strconv.ParseUint: parsing "99999999999": value out of range
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace tavrio::conf::internal {

// Optional sign, then decimal digits; the result must fit in 64 bits.
[[nodiscard]] Result<int64_t> Atoi(std::string_view s);
// Decimal digits only (no sign); the result must fit in `bits` bits.
[[nodiscard]] Result<uint64_t> ParseUint(std::string_view s, int bits);

}  // namespace tavrio::conf::internal
