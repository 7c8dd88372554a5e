// Arbitrary bodies through the prefix-list parser; whatever parses must be
// masked IPv4 prefixes whose complement is consistent.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "routing/complement.h"
#include "routing/prefix_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto list = tavrio::routing::ParsePrefixList(body);
  if (!list.ok()) return 0;
  for (const auto& p : *list) {
    if (p.bits > 32 || !(p.Masked() == p)) __builtin_trap();
  }
  auto allow = tavrio::routing::Complement(*list);
  for (size_t i = 1; i < allow.size(); ++i) {
    if (allow[i - 1].Last() >= allow[i].First()) __builtin_trap();
  }
  return 0;
}
