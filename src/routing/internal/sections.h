// Line-level helpers of the AllowedIPs rewrite.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "routing/prefix.h"

namespace tavrio::routing::internal {

struct section {
  std::string_view header;             // trimmed "[Peer]"; empty before the first header
  std::vector<std::string_view> body;  // lines as given, without LF (a CR stays)
};

// Splits at line feeds; a line whose trimmed form is "[...]" with at least one
// character inside starts a section. Empty sections are dropped.
std::vector<section> splitSections(std::string_view text);
// "[ name ]" with the inner text equal to `name` ignoring case.
bool sectionIs(std::string_view header, std::string_view name);
// "AllowedIPs" (any case) after leading blanks, then blanks, then "=".
bool isAllowedIPsLine(std::string_view line);
void writeAllowedIPs(std::string& out, const std::vector<Prefix>& prefixes, bool ipv6CatchAll, int chunk);

}  // namespace tavrio::routing::internal
