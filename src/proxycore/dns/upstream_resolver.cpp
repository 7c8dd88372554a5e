/*
 * Runs c-ares on the event loop. Resolve starts a query; c-ares reports the sockets it wants
 * watched through OnSockState, the loop feeds readiness back through OnEvents, and Reschedule
 * keeps one timer for the nearest deadline. OnResult collects the addresses and posts them to the
 * caller. The c-ares callbacks hold a raw pointer to the resolver, so the channel must be
 * destroyed before the object's members go.
 */
#include "proxycore/dns/upstream_resolver.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "proxycore/dns/nameserver.h"

namespace tavrio::proxycore::dns {

// Carries one query through c-ares as an opaque pointer: allocated in Resolve, freed in OnResult.
struct UpstreamResolver::Lookup {
  UpstreamResolver* self;
  std::string name;
  Done done;
};

Result<std::unique_ptr<UpstreamResolver>> UpstreamResolver::Create(
    EventLoop& loop, const std::vector<std::string>& nameservers, std::function<Status(int, int)> protect) {
  std::vector<Nameserver> servers;
  for (const auto& text : nameservers) {
    auto ns = ParseNameserver(text);
    if (!ns.ok()) return ns.error();
    servers.push_back(std::move(*ns));
  }
  static std::once_flag once;
  std::call_once(once, [] { (void)ares_library_init(ARES_LIB_INIT_ALL); });

  std::unique_ptr<UpstreamResolver> r(new UpstreamResolver(loop, std::move(protect)));
  ares_options o{};
  o.timeout = kTimeoutMs;
  o.tries = kTries;
  o.ndots = 1;
  o.ndomains = 0;
  o.domains = nullptr;
  char lookups[] = "b";  // DNS only, never the hosts file
  o.lookups = lookups;
  o.sock_state_cb = &UpstreamResolver::OnSockState;
  o.sock_state_cb_data = r.get();
  // c-ares reads just the fields whose bit is set here. The domains bit with a count of 0 is what
  // keeps the system's search list out; the servers stay the system's unless they are set below.
  const int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS | ARES_OPT_DOMAINS |
                   ARES_OPT_LOOKUPS | ARES_OPT_SOCK_STATE_CB;
  if (const int rc = ares_init_options(&r->channel_, &o, mask); rc != ARES_SUCCESS) {
    return Error::Wrap("dns resolver", Error(ares_strerror(rc)));
  }
  ares_set_socket_callback(r->channel_, &UpstreamResolver::OnSocketCreated, r.get());
  if (!servers.empty()) {
    // Sized once, since the nodes point at one another and growth would break the links. c-ares
    // copies the list, so it may go out of scope.
    std::vector<ares_addr_port_node> nodes(servers.size());
    for (size_t i = 0; i < servers.size(); ++i) {
      auto& n = nodes[i];
      n.next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
      n.family = servers[i].ip.size() == 4 ? AF_INET : AF_INET6;
      std::memcpy(n.family == AF_INET ? static_cast<void*>(&n.addr.addr4) : static_cast<void*>(&n.addr.addr6),
                  servers[i].ip.data(), servers[i].ip.size());
      n.udp_port = servers[i].port;
      n.tcp_port = servers[i].port;
    }
    if (const int rc = ares_set_servers_ports(r->channel_, nodes.data()); rc != ARES_SUCCESS) {
      return Error::Wrap("dns resolver: nameservers", Error(ares_strerror(rc)));
    }
  }
  return r;
}

UpstreamResolver::UpstreamResolver(EventLoop& loop, std::function<Status(int, int)> protect)
    : loop_(loop), protect_(std::move(protect)) {}

UpstreamResolver::~UpstreamResolver() {
  // Set first, because ares_destroy calls OnResult and OnSockState before it returns: the flag
  // stops them from posting results or adding watches.
  destroying_ = true;
  if (channel_) ares_destroy(channel_);  // fails the lookups (dropped) and closes the sockets
  for (const auto& [fd, events] : watched_) loop_.Remove(fd);
  if (timer_) loop_.Cancel(timer_);
}

std::function<void(const std::string&, UpstreamResolver::Done)> UpstreamResolver::AsEnvResolve() {
  return [this](const std::string& name, Done done) { Resolve(name, std::move(done)); };
}

void UpstreamResolver::Resolve(const std::string& name, Done done) {
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = ARES_AI_NOSORT;  // sorting would open sockets of its own
  // Handed to c-ares until OnResult, which may run before ares_getaddrinfo returns, so l must not
  // be used after that call.
  auto* l = new Lookup{this, name, std::move(done)};
  ares_getaddrinfo(channel_, l->name.c_str(), nullptr, &hints, &UpstreamResolver::OnResult, l);
  Reschedule();
}

void UpstreamResolver::OnResult(void* arg, int status, int, ares_addrinfo* res) {
  std::unique_ptr<Lookup> l(static_cast<Lookup*>(arg));
  UpstreamResolver* self = l->self;
  // Stands if the query succeeds without an A or AAAA record.
  Result<OutboundEnv::Addresses> out = Error("no addresses");
  if (status == ARES_SUCCESS && res) {
    OutboundEnv::Addresses v4, v6;
    for (ares_addrinfo_node* n = res->nodes; n; n = n->ai_next) {
      if (n->ai_family == AF_INET) {
        const auto* a =
            reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr);
        v4.emplace_back(a, a + 4);
      } else if (n->ai_family == AF_INET6) {
        const auto* a =
            reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr);
        v6.emplace_back(a, a + 16);
      }
    }
    v4.insert(v4.end(), v6.begin(), v6.end());
    if (!v4.empty()) out = std::move(v4);
  } else if (status != ARES_SUCCESS) {
    out = Error(ares_strerror(status));
    // The c-ares status alone would hide that protect refused the socket, so its error is
    // attached.
    if (self->protectError_) out = Error::Wrap(ares_strerror(status), self->protectError_);
  }
  if (res) ares_freeaddrinfo(res);
  // Comes before the posting: no caller is to hear of a lookup during destruction, and l still
  // frees it.
  if (status == ARES_EDESTRUCTION || self->destroying_) return;
  // Always from a task of its own: `done` may destroy whatever owns this
  // resolver, which c-ares, still on the stack, could not survive.
  self->loop_.Post([done = std::move(l->done), out = std::move(out), alive = self->life_.Watch()] {
    if (!alive.expired()) done(out);
  });
}

int UpstreamResolver::OnSocketCreated(ares_socket_t fd, int, void* data) {
  auto* self = static_cast<UpstreamResolver*>(data);
  if (!self->protect_) return ARES_SUCCESS;
  int family = 0;
  socklen_t len = sizeof family;
  // The callback's own argument is the socket type, not the family, hence the getsockopt; IPv4 is
  // assumed if it fails.
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &len) != 0) family = AF_INET;
  if (Status s = self->protect_(fd, family); !s.ok()) {
    self->protectError_ = s.error();
    return -1;  // c-ares closes the socket and moves on to the next server
  }
  self->protectError_ = Error();
  return ARES_SUCCESS;
}

void UpstreamResolver::OnSockState(void* data, ares_socket_t fd, int readable, int writable) {
  auto* self = static_cast<UpstreamResolver*>(data);
  const uint32_t want = (readable ? EPOLLIN : 0U) | (writable ? EPOLLOUT : 0U);
  const auto it = self->watched_.find(fd);
  // Handled before the destroying_ check, so sockets closed by ares_destroy still leave the loop.
  if (want == 0) {
    if (it != self->watched_.end()) {
      self->loop_.Remove(fd);
      self->watched_.erase(it);
    }
    return;
  }
  if (self->destroying_) return;
  if (it == self->watched_.end()) {
    if (self->loop_.Add(fd, want, [self, fd](uint32_t ev) { self->OnEvents(fd, ev); }).ok()) {
      self->watched_[fd] = want;
    }
    return;
  }
  if (it->second != want && self->loop_.Modify(fd, want).ok()) it->second = want;
}

void UpstreamResolver::OnEvents(int fd, uint32_t events) {
  const bool err = (events & (EPOLLERR | EPOLLHUP)) != 0;
  // An error or hang-up counts as readable, so that c-ares reads the socket and finds the failure.
  const ares_socket_t r = (events & EPOLLIN) != 0 || err ? fd : ARES_SOCKET_BAD;
  const ares_socket_t w = (events & EPOLLOUT) != 0 ? fd : ARES_SOCKET_BAD;
  const auto alive = life_.Watch();
  ares_process_fd(channel_, r, w);
  if (!alive.expired()) Reschedule();
}

void UpstreamResolver::Reschedule() {
  if (timer_) loop_.Cancel(timer_);
  timer_ = 0;
  timeval tv{};
  // No pending query means no deadline, so an idle resolver has no timer.
  if (!ares_timeout(channel_, nullptr, &tv)) return;
  // Rounded up: 1500 microseconds give (1500 + 999) / 1000 = 2 ms. Rounding down would wake before
  // the deadline, with nothing expired yet.
  const auto ms = std::chrono::milliseconds(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000);
  timer_ = loop_.After(ms, [this] {
    // This timer has fired, so its id is cleared before Reschedule could cancel it.
    timer_ = 0;
    const auto alive = life_.Watch();
    ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    if (!alive.expired()) Reschedule();
  });
}

}  // namespace tavrio::proxycore::dns
