/*
 * Walks the [Interface] sections of a tunnel configuration and collects the prefixes on their
 * Address and DNS lines. A line splits at its first "=", the value at commas, and the items go
 * through ParsePrefix, whose failures are dropped.
 */
#include "routing/tunnel_own.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "base/strings.h"
#include "routing/internal/sections.h"

namespace tavrio::routing {
namespace {

bool keyIs(std::string_view key, std::string_view name) {
  // The size test comes first because std::equal reads as many characters of name as key has.
  return key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

}  // namespace

std::vector<Prefix> TunnelOwnPrefixes(std::string_view configText) {
  std::vector<Prefix> out;
  for (const auto& sec : internal::splitSections(configText)) {
    if (!internal::sectionIs(sec.header, "Interface")) continue;
    for (std::string_view line : sec.body) {
      const size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = strings::TrimSpace(line.substr(0, eq));
      const bool address = keyIs(key, "Address");
      if (!address && !keyIs(key, "DNS")) continue;
      std::string_view values = line.substr(eq + 1);
      while (!values.empty()) {
        const size_t comma = values.find(',');
        std::string item(strings::TrimSpace(values.substr(0, comma)));
        values = comma == std::string_view::npos ? std::string_view() : values.substr(comma + 1);
        if (item.empty()) continue;
        if (!address && item.find('/') == std::string::npos) item += "/32";
        if (auto p = ParsePrefix(item)) out.push_back(p->Masked());
      }
    }
  }
  return out;
}

}  // namespace tavrio::routing
