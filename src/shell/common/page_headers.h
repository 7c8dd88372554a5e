// Response headers for the UI's files and the bridge's answers, the same in
// the window and the headless bridge.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

namespace tavrio::shell {

// Only the page's own files may load (scripts, styles, fetches and the event
// stream all come from its own origin), images also from data: addresses
// (the page's icon is one), and no other page may frame it. The page sets
// styles only through the DOM, never inline markup, so nothing more is
// allowed.
inline constexpr std::string_view contentSecurityPolicy = "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'";

// Name and value of every header to add: the policy above, no caching, no
// content sniffing, no referrer, no framing.
const std::vector<std::pair<std::string_view, std::string_view>>& PageHeaders();

}  // namespace tavrio::shell
