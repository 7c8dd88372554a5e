// The one way JSON from outside the process (HTTP bodies, backend answers,
// remote documents, keys, messages from other processes) is read.
//
// Arrays and objects may nest at most maxJSONDepth levels deep. A deeper
// document is refused while it is read, before any tree is built from it,
// so nothing later (copying, printing, destroying the value) can recurse
// further than that.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/error.h"

namespace tavrio {

inline constexpr int maxJSONDepth = 64;

// Payload of a refusal for nesting: the document went deeper than `limit`.
struct JSONTooDeep {
  int limit = maxJSONDepth;
};

// Payload of a syntax error: `byte` is the 1-based offset at which reading
// stopped (one past the end of the text for a document cut short).
struct JSONSyntaxError {
  size_t byte = 0;
};

// Parses one JSON document (leading and trailing white space allowed,
// nothing else after it). Errors carry JSONTooDeep or, for malformed text,
// JSONSyntaxError. Never throws.
[[nodiscard]] Result<nlohmann::json> ParseJSON(std::string_view text, int maxDepth = maxJSONDepth);

}  // namespace tavrio
