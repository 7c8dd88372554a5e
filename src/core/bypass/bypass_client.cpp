#include "core/bypass/bypass_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "http/connection_pool.h"

namespace tavrio::bypass {

using namespace std::chrono_literals;

std::shared_ptr<http::Client> newBypassHTTPClient(InterfaceIndexFunc indexes, const Options& opts) {
  auto shared = std::make_shared<InterfaceIndexFunc>(std::move(indexes));
  http::Transport t;
  t.proxy.clear();  // neither the development proxy nor the system's settings
  t.http1Only = true;
  t.caFile = opts.caFile;
  t.ipv4Only = true;
  t.connectTimeout = 10s;
  t.keepAlive = 30s;
  t.pool = std::make_shared<http::ConnectionPool>(4, 90s);
  t.socketHook = [shared](int fd, const sockaddr& dest) -> Status {
    if (dest.sa_family != AF_INET) return Error("bypass: IPv4 only");
    // Loopback never leaves the machine, so it can fall neither into the
    // tunnel nor onto an uplink; pinning it to an uplink would only break
    // it (a backend on this machine, as in development).
    const auto& in = reinterpret_cast<const sockaddr_in&>(dest);
    if ((ntohl(in.sin_addr.s_addr) >> 24) == 127) return OK();
    return SetUpSocket(fd, *shared);
  };
  t.resolve = [shared, ro = opts.resolver](const Context& ctx,
                                           const std::string& host) -> Result<std::vector<std::string>> {
    return LookupIPv4(ctx, host, ro, *shared);
  };
  return std::make_shared<http::Client>(std::move(t));
}

}  // namespace tavrio::bypass
