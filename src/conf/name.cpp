/*
 * Decides whether a text may name a tunnel: 1 to 32 characters from a fixed ASCII set, and not a
 * Windows device name in any letter case.
 */
#include <array>
#include <string_view>

#include "conf/internal/text.h"
#include "conf/parser.h"

namespace tavrio::conf {

bool TunnelNameIsValid(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '=' || c == '+' || c == '.' || c == '-';
    if (!ok) return false;
  }
  static constexpr std::array<std::string_view, 22> kReserved = {
      "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
      "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
  std::string lower = internal::ToLowerASCII(name);
  for (auto r : kReserved) {
    // Whole names are compared, so "COM1" is refused but "com10" passes.
    if (lower == r) return false;
  }
  return true;
}

}  // namespace tavrio::conf
