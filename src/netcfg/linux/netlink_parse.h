// Decoding of rtnetlink link, address and route messages into records.
#pragma once

#include <optional>

#include "netcfg/records.h"

struct nlmsghdr;

namespace tavrio::netcfg {

std::optional<Link> ParseLink(const nlmsghdr* nlh);
std::optional<Address> ParseAddress(const nlmsghdr* nlh);
std::optional<Route> ParseRoute(const nlmsghdr* nlh);

}  // namespace tavrio::netcfg
