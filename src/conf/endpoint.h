// A peer's endpoint as written in the configuration: host (no brackets, may
// be a host name, may keep a "%zone" suffix) and port.
#pragma once

#include <cstdint>
#include <string>

namespace tavrio::conf {

struct Endpoint {
  std::string Host;
  uint16_t Port = 0;

  // "host:port", or "[host]:port" when the host contains ":" after its first
  // character.
  std::string String() const;
  bool IsEmpty() const { return Host.empty(); }

  bool operator==(const Endpoint&) const = default;
};

}  // namespace tavrio::conf
