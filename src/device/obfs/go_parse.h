// Number parsing with the error texts of the configuration protocol's
// original number parser (e.g. `strconv.ParseUint: parsing "x": invalid
// syntax`), which the protocol's error messages embed.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace tavrio::device::obfs {

// Decimal unsigned, no sign, fits `bits`.
[[nodiscard]] Result<uint64_t> ParseUintDecimal(std::string_view s, int bits);
// Decimal signed with optional "+" or "-", fits 64 bits (the Atoi form).
[[nodiscard]] Result<int64_t> Atoi(std::string_view s);

}  // namespace tavrio::device::obfs
