// One remote document from one mirror: a plain GET over the process-wide
// default transport, bounded (request and body together) by the mirror
// limit (5 seconds unless the mirror settings say otherwise) under the
// caller's context. Shared by the configuration, country and FAQ loaders.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "core/config/mirrors.h"

namespace tavrio::config {

// The body of a 200 answer; "unexpected status code %d" for any other status,
// or the transport's error.
[[nodiscard]] Result<std::string> FetchDocument(const Context& ctx, const std::string& address);

}  // namespace tavrio::config
