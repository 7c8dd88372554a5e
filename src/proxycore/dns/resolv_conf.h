// The nameservers of a resolver configuration file (/etc/resolv.conf), for
// forwarding hijacked queries when the document names none.
#pragma once

#include <string>
#include <vector>

#include "proxycore/inbound/endpoint.h"

namespace tavrio::proxycore::dns {

// The "nameserver" lines of `content` (port 53; a scope suffix dropped).
std::vector<Endpoint> ResolvConfNameservers(const std::string& content);

}  // namespace tavrio::proxycore::dns
