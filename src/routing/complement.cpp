/*
 * Cuts the reserved ranges and the given prefixes out of the whole IPv4 space by way of
 * IPv4SetBuilder.
 */
#include "routing/complement.h"

#include "routing/ipv4_set_builder.h"

namespace tavrio::routing {

namespace {
constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}
}  // namespace

const std::array<Prefix, 9> kReservedRanges = {{
    {ip(0, 0, 0, 0), 8},
    {ip(10, 0, 0, 0), 8},
    {ip(100, 64, 0, 0), 10},
    {ip(127, 0, 0, 0), 8},
    {ip(169, 254, 0, 0), 16},
    {ip(172, 16, 0, 0), 12},
    {ip(192, 168, 0, 0), 16},
    {ip(224, 0, 0, 0), 4},
    {ip(240, 0, 0, 0), 4},
}};

std::vector<Prefix> Complement(const std::vector<Prefix>& prefixes) {
  IPv4SetBuilder b;
  // The full space must be added first, since removing from an empty set has no effect. The
  // removals below then form a single batch.
  b.Add(Prefix{0, 0});
  for (const auto& r : kReservedRanges) b.Remove(r);
  for (const auto& p : prefixes) b.Remove(p.Masked());
  return b.IPSet().Prefixes();
}

}  // namespace tavrio::routing
