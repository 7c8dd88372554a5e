// Making outside text safe to put into a log line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrio::log {

// A secret or identifier as logs may show it: "***" and its last 4
// characters ("***" alone for 4 characters or fewer, "" for empty), so a
// line still tells which one was used without giving it away.
std::string Redacted(std::string_view secret);

// `text` as one line of at most `maxBytes` bytes (plus a marker when cut):
// line breaks, other control characters, DEL and the Unicode line and
// paragraph separators are written as escapes (\n, \r, \t, \x1b, \u2028 ...)
// and backslashes are doubled, so the text can neither end the line nor
// pass for an escape. A cut never splits a UTF-8 sequence; the marker is
// " ...[N bytes cut]".
std::string SingleLine(std::string_view text, size_t maxBytes);

}  // namespace tavrio::log
