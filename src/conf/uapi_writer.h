// Turns a Config into the text of the device's set operation (key=value
// lines, each ended by a line feed).
#pragma once

#include <string>

#include "base/error.h"
#include "conf/config.h"
#include "conf/resolver.h"

namespace tavrio::conf {

// Resolves every peer endpoint host on the way; the only error is a
// resolution failure, which leaves no text. Writes the j1..j3 and itime
// entries of the record NOT at all: the device does not accept those keys,
// and a configuration carrying them must still start.
[[nodiscard]] Result<std::string> ToUAPI(const Config& cfg, Resolver& resolver);
// Same, with the system's resolver.
[[nodiscard]] Result<std::string> ToUAPI(const Config& cfg);

}  // namespace tavrio::conf
