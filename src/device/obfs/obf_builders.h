// The tag table of special-packet templates: tag name -> element builder.
// Internal to the obfs library.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "device/obfs/obf.h"

namespace tavrio::device::obfs {

using ObfBuilder = std::function<Result<std::shared_ptr<const Obf>>(std::string_view arg)>;

// The builder for `tag`, or nullptr for an unknown tag.
const ObfBuilder* FindObfBuilder(std::string_view tag);

// Largest length accepted by <r>, <rc>, <rd> and <dz>.
inline constexpr int64_t kMaxObfLength = 65535;

}  // namespace tavrio::device::obfs
