// Bounding text that comes from outside (a server's answer) before it goes
// into an error value, a log line or a message the UI shows: a 4 MiB error
// page must not become a 4 MiB log line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrio {

// How much of a foreign body an error quotes.
inline constexpr size_t kQuotedBodyBytes = 200;

// `s` itself when it has at most `maxBytes` bytes; otherwise its longest
// prefix of at most `maxBytes` bytes that does not split a UTF-8 sequence,
// followed by "…".
std::string ClipText(std::string_view s, size_t maxBytes = kQuotedBodyBytes);

}  // namespace tavrio
