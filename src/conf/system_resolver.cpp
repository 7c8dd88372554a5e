// The Resolver over the C library and the kernel's views of up-time and
// routes.
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "conf/resolver.h"

namespace tavrio::conf {
namespace {

// A default route (IPv4 destination 0 or IPv6 ::/0) in the main tables the
// kernel exposes through /proc.
bool hasDefaultRoute() {
  std::ifstream v4("/proc/net/route");
  std::string line;
  std::getline(v4, line);  // header
  while (std::getline(v4, line)) {
    std::istringstream in(line);
    std::string iface, dest, gw, flags, refcnt, use, metric, mask;
    if (in >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask) {
      if (dest == "00000000" && mask == "00000000") return true;
    }
  }
  std::ifstream v6("/proc/net/ipv6_route");
  while (std::getline(v6, line)) {
    std::istringstream in(line);
    std::string dest, plen, src, splen, next, metric, ref, use, flags, iface;
    if (in >> dest >> plen >> src >> splen >> next >> metric >> ref >> use >> flags >> iface) {
      if (plen == "00" && iface != "lo" && dest == std::string(32, '0')) return true;
    }
  }
  return false;
}

class systemResolver final : public Resolver {
 public:
  Result<std::string> LookupOnce(const std::string& host) override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = 0;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      ResolveFailure f{ResolveFailure::kOther, rc};
      if (rc == EAI_AGAIN) f.kind = ResolveFailure::kTemporary;
      if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY)
        f.kind = ResolveFailure::kHostNotFound;
      return Error::WithPayload(gai_strerror(rc), f);
    }
    std::string v6;
    for (addrinfo* a = res; a; a = a->ai_next) {
      char buf[INET6_ADDRSTRLEN];
      if (a->ai_family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) {
          freeaddrinfo(res);
          return std::string(buf);
        }
      } else if (a->ai_family == AF_INET6 && v6.empty()) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
        if (inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf)) {
          v6 = buf;
          if (sin6->sin6_scope_id != 0) v6 += "%" + std::to_string(sin6->sin6_scope_id);
        }
      }
    }
    freeaddrinfo(res);
    if (!v6.empty()) return v6;
    return Error::WithPayload(gai_strerror(EAI_NONAME),
                              ResolveFailure{ResolveFailure::kHostNotFound, EAI_NONAME});
  }

  std::chrono::milliseconds Uptime() override {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::milliseconds(int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000);
  }

  bool InternetConnected() override { return hasDefaultRoute(); }

  void Sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

Resolver& SystemResolver() {
  static systemResolver r;
  return r;
}

}  // namespace tavrio::conf
