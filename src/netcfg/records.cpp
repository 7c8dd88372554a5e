/*
 * Renders a route as text, ending in e.g. "dev 3 metric 50"; an invalid gateway and the main table
 * are left out.
 */
#include "netcfg/records.h"

#include <fmt/format.h>

namespace tavrio::netcfg {

std::string Route::String() const {
  std::string s = dst.String();
  if (gateway.IsValid()) s += " via " + gateway.String();
  s += fmt::format(" dev {} metric {}", ifindex, metric);
  if (table != kMainTable) s += fmt::format(" table {}", table);
  return s;
}

}  // namespace tavrio::netcfg
