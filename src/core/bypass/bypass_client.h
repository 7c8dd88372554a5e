// The HTTP client whose traffic avoids the tunnel: every socket (HTTP and
// DNS) is pinned to the physical interface of the best IPv4 default route
// outside the tunnel before it connects, names are resolved in-process
// against fixed public resolvers, and no proxy is ever used.
#pragma once

#include <memory>

#include "core/bypass/resolver.h"
#include "core/bypass/socket_setup.h"
#include "http/client.h"

namespace tavrio::bypass {

struct Options {
  ResolverOptions resolver;
  // Extra trust anchors (PEM) for tests; empty means the system's roots.
  std::string caFile;
};

// Never fails; nothing is resolved or connected until the first request.
// IPv4 only, HTTP/1.1, connect and TLS handshake within 10 s, TCP keep-alive
// every 30 s, at most 4 idle connections kept for 90 s. Redirects are not
// followed (their host would bypass the resolver). The overall per-request
// limit is the caller's (api::HTTPClient). Thread-safe.
std::shared_ptr<http::Client> newBypassHTTPClient(InterfaceIndexFunc indexes, const Options& opts = Options{});

}  // namespace tavrio::bypass
