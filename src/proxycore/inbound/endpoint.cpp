/*
 * Formats an endpoint as text, with brackets that part an IPv6 address's colons from the port's,
 * and hashes flow keys.
 */
#include "proxycore/inbound/endpoint.h"

#include <fmt/format.h>

#include <string_view>

namespace tavrio::proxycore {

std::string Endpoint::String() const {
  if (addr.family == AF_INET6) return fmt::format("[{}]:{}", addr.String(), port);
  return fmt::format("{}:{}", addr.String(), port);
}

size_t FlowKeyHash::operator()(const FlowKey& k) const {
  std::string_view s(reinterpret_cast<const char*>(k.src.addr.bytes.data()), k.src.addr.Size());
  std::string_view d(reinterpret_cast<const char*>(k.dst.addr.bytes.data()), k.dst.addr.Size());
  size_t h = std::hash<std::string_view>{}(s);
  h = h * 31 + std::hash<std::string_view>{}(d);
  // Ports 1 and 2 pack to 65538, swapped to 131073, so port order changes the hash.
  return h * 31 + (size_t{k.src.port} << 16 | k.dst.port);
}

}  // namespace tavrio::proxycore
