// The domestic prefix list compiled into the program, used when no source
// answers.
#pragma once

#include <string_view>

namespace tavrio::routing {

// Plain-text prefix list with CR LF line ends.
std::string_view EmbeddedSnapshot();

}  // namespace tavrio::routing
