// Reading tunnel configuration texts ([Interface]/[Peer] sections).
#pragma once

#include <string_view>

#include "base/error.h"
#include "conf/config.h"

namespace tavrio::conf {

// Parses one text for the tunnel `name`. Errors carry a ParseError payload
// (text `why: "offender"`), or a NumError payload when a decimal value is not
// a number at all. Stops at the first error.
[[nodiscard]] Result<Config> FromWgQuick(std::string_view text, std::string_view name);

// Parses the text as is; when that fails, retries on its decoding as UTF-8
// (bad bytes replaced), UTF-16BE honouring a BOM, UTF-16BE ignoring a BOM and
// UTF-16LE ignoring a BOM. The first successful parse wins; otherwise the
// error of the undecoded text is returned.
[[nodiscard]] Result<Config> FromWgQuickWithUnknownEncoding(std::string_view text, std::string_view name);

// 1 to 32 characters of A-Z a-z 0-9 _ = + . - and not a reserved device name
// (CON, PRN, AUX, NUL, COM1-9, LPT1-9, any letter case).
bool TunnelNameIsValid(std::string_view name);

}  // namespace tavrio::conf
