// The tunnel-bypassing client's own DNS stub (c-ares): IPv4 only, against
// fixed resolvers rather than the system's, over sockets this module creates
// and pins before they connect.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/bypass/socket_setup.h"

namespace tavrio::bypass {

struct ResolverOptions {
  // IPv4 resolver addresses in rotation order: Cloudflare, Google, Yandex.
  std::vector<std::string> servers = {"1.1.1.1", "8.8.8.8", "77.88.8.8"};
  uint16_t port = 53;
  // Per try; a try that gets no answer goes to a new connection.
  std::chrono::milliseconds timeout{3000};
  int tries = 3;
};

// Every DNS connection of the process takes the next value of this counter
// and goes to server (value mod number of servers), whatever server the stub
// had in mind; UDP and TCP alike.
std::atomic<uint32_t>& DNSRotation();

// The IPv4 addresses of `host` as text, looked up with A queries only (no
// hosts file, no search domains). Every DNS socket is set up with
// SetUpSocket(indexes) before it connects; a set-up failure is the lookup's
// error. IPv6 transport fails with "bypass resolver: v6 disabled". Errors
// read "lookup HOST: cause". Honours ctx.
[[nodiscard]] Result<std::vector<std::string>> LookupIPv4(const Context& ctx, const std::string& host,
                                                          const ResolverOptions& opts,
                                                          const InterfaceIndexFunc& indexes);

}  // namespace tavrio::bypass
