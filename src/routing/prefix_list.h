// Reading domestic prefix lists in the formats their sources publish.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "routing/prefix.h"

namespace tavrio::routing {

// Accepts, after leading blanks and line breaks:
//   a JSON object {"prefixes": ["a.b.c.d/n", ...]},
//   a JSON array of {"hostname": "a.b.c.d/n"} entries or of strings,
//   plain text, one prefix per line, whole-line comments starting "#" or ";".
// Every prefix is IPv4 in address/length form; it is returned with its host
// bits cleared, in input order, duplicates kept. A list without prefixes is
// empty, not an error. Errors name the line or entry.
[[nodiscard]] Result<std::vector<Prefix>> ParsePrefixList(std::string_view body);

}  // namespace tavrio::routing
