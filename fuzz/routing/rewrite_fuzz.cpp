// Arbitrary configuration texts through the AllowedIPs rewrite: on success
// every peer section starts with exactly the inserted lines and no other
// allowed-address line remains in it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "routing/internal/sections.h"
#include "routing/rewrite.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrio::routing;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  RewriteOptions opt{{Prefix{0x01000000, 8}, Prefix{0x02000000, 7}, Prefix{0x0B000000, 8}}, true, 2};
  auto out = RewriteAllowedIPs(text, opt);
  if (!out.ok()) return 0;
  if (out->empty() || out->back() != '\n') __builtin_trap();
  for (const auto& s : internal::splitSections(*out)) {
    if (!internal::sectionIs(s.header, "Peer")) continue;
    if (s.body.size() < 3) __builtin_trap();
    if (s.body[0] != "AllowedIPs = 1.0.0.0/8, 2.0.0.0/7" || s.body[1] != "AllowedIPs = 11.0.0.0/8" ||
        s.body[2] != "AllowedIPs = ::/0") {
      __builtin_trap();
    }
    for (size_t i = 3; i < s.body.size(); ++i) {
      if (internal::isAllowedIPsLine(s.body[i])) __builtin_trap();
    }
  }
  return 0;
}
