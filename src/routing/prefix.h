// An IPv4 prefix (address and length) and its text form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrio::routing {

struct Prefix {
  uint32_t addr = 0;  // host byte order
  uint8_t bits = 0;   // 0..32

  // The prefix with its host bits cleared.
  Prefix Masked() const;
  // First and last address covered (of the masked prefix).
  uint32_t First() const { return Masked().addr; }
  uint32_t Last() const;
  // "a.b.c.d/n".
  std::string String() const;
  // Appends String() to `out` without a temporary.
  void AppendTo(std::string& out) const;

  bool operator==(const Prefix&) const = default;
  auto operator<=>(const Prefix&) const = default;
};

// Payload of the error ParsePrefix returns for a well-formed prefix of
// another family (IPv6, also IPv4-mapped IPv6 notation).
struct NotIPv4 {};

// Parses "address/length" strictly: a bare address, a zone, an octet with a
// leading zero, a length with a sign or leading zero, or a length above the
// family's width are errors (text `netip.ParsePrefix("s"): reason`). A valid
// IPv6 prefix fails with a NotIPv4 payload. Host bits are kept.
[[nodiscard]] Result<Prefix> ParsePrefix(std::string_view s);

}  // namespace tavrio::routing
