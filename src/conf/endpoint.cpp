/*
 * Joins host and port, bracketing hosts such as fd00::1 so the port's colon stays distinguishable.
 */
#include "conf/endpoint.h"

#include <fmt/format.h>

namespace tavrio::conf {

std::string Endpoint::String() const {
  if (Host.find(':', 1) != std::string::npos && Host.size() > 1) return fmt::format("[{}]:{}", Host, Port);
  return fmt::format("{}:{}", Host, Port);
}

}  // namespace tavrio::conf
