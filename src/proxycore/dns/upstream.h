// The nameservers the engine forwards to, read from the document: plain DNS
// over UDP ("1.1.1.1", "1.1.1.1:53", "udp://[2606:4700::1111]:53"). Other
// kinds (DNS over TLS or HTTPS, TCP, names) are not supported.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "proxycore/inbound/endpoint.h"

namespace tavrio::proxycore::dns {

// One nameserver entry; an error names an entry of a kind not supported.
[[nodiscard]] Result<Endpoint> ParseUpstream(const std::string& text);

// The nameservers of /etc/resolv.conf-style `content` (port 53).
std::vector<Endpoint> ResolvConfNameservers(const std::string& content);

}  // namespace tavrio::proxycore::dns
