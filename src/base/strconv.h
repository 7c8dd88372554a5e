// Decimal conversions whose failures read like the number parser the
// configuration formats were defined against; the formats' own error texts
// embed these:
//   strconv.Atoi: parsing "x": invalid syntax
//   strconv.ParseUint: parsing "99999999999": value out of range
// Every error carries a NumError payload.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrio::strconv {

struct NumError {
  std::string Func;  // "Atoi" or "ParseUint"
  std::string Num;
  bool outOfRange = false;
};

// Optional "+" or "-", then decimal digits; the result must fit in 64 bits.
[[nodiscard]] Result<int64_t> Atoi(std::string_view s);
// Decimal digits only (no sign); the result must fit in `bits` bits.
[[nodiscard]] Result<uint64_t> ParseUint(std::string_view s, int bits);

}  // namespace tavrio::strconv
