// The Resolver over the C library and the system's views of up-time and
// routes.
#include <string>
#include <thread>

#include "base/os.h"
#include "conf/resolver.h"
#include "conf/system_facts.h"
#include "platform/os_net.h"

namespace tavrio::conf {
namespace {

class systemResolver final : public Resolver {
 public:
  Result<std::string> LookupOnce(const std::string& host) override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = 0;
    addrinfo* res = nullptr;
    // Winsock must be started before getaddrinfo can work, so this comes first on every look-up;
    // repeated calls cost next to nothing.
    StartSockets();
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      ResolveFailure f{ResolveFailure::kOther, rc};
      // The kind decides whether resolveHostname tries again; a code matched by neither test stays
      // kOther and ends the look-up at once.
      if (rc == EAI_AGAIN) f.kind = ResolveFailure::kTemporary;
      if (IsHostNotFoundCode(rc)) f.kind = ResolveFailure::kHostNotFound;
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
    // The look-up succeeded but gave no usable address; reporting it as kHostNotFound lets the
    // same retry rule apply as for an unknown name.
    return Error::WithPayload(gai_strerror(EAI_NONAME),
                              ResolveFailure{ResolveFailure::kHostNotFound, EAI_NONAME});
  }

  std::chrono::milliseconds Uptime() override {
    return std::chrono::milliseconds(os::MonotonicNanos() / 1000000);
  }

  bool InternetConnected() override { return HasDefaultRoute(); }

  void Sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

Resolver& SystemResolver() {
  // Built on the first call and kept until the process exits, so callers may hold on to the
  // reference.
  static systemResolver r;
  return r;
}

}  // namespace tavrio::conf
