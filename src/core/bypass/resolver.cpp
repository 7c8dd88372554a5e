/*
 * Looks up IPv4 addresses with c-ares while keeping control of every socket it uses. LookupIPv4
 * builds a channel for one call and drives it with poll on the caller's thread until onResult
 * marks the lookup as done. In between, c-ares calls the socket functions, which pin a new socket,
 * connect it to the next server in the rotation and report answers as coming from the server
 * c-ares had chosen. They share one lookup object on the caller's stack; the rotation counter is
 * shared by the whole process.
 */
#include "core/bypass/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "base/unique_fd.h"

namespace tavrio::bypass {
namespace {

// ares_library_init is not thread-safe, so first lookups running at the same time must pass
// through call_once.
void libraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// One lookup's state, shared with the socket functions c-ares calls.
struct lookup {
  // Both pointers borrow the arguments of LookupIPv4 and are valid for that call.
  const ResolverOptions* opts;
  const InterfaceIndexFunc* indexes;
  Error setupError;  // the first socket set-up failure
  // The address c-ares believes each socket is connected to: answers are
  // reported from it, as the kernel only delivers the real peer's datagrams
  // on a connected socket.
  std::map<int, sockaddr_storage> believed;
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addresses;
};

// On success the descriptor passes to c-ares, which gives it back through onClose. The reason for
// a refusal is kept in setupError, because c-ares itself would report just a general failure.
ares_socket_t onSocket(int domain, int type, int protocol, void* user) {
  auto* l = static_cast<lookup*>(user);
  if (domain != AF_INET) {
    if (!l->setupError) l->setupError = Error("bypass resolver: v6 disabled");
    errno = EAFNOSUPPORT;
    return ARES_SOCKET_BAD;
  }
  UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, protocol));
  if (!fd) return ARES_SOCKET_BAD;
  if (auto st = SetUpSocket(fd.Get(), *l->indexes); !st) {
    if (!l->setupError) l->setupError = st.error();
    // Closed before errno is set, as closing may overwrite errno.
    fd.Reset();
    errno = ENETUNREACH;
    return ARES_SOCKET_BAD;
  }
  return fd.Release();
}

// The entry goes before the descriptor is closed, since the system may hand out the same number
// again for the next socket.
int onClose(ares_socket_t fd, void* user) {
  static_cast<lookup*>(user)->believed.erase(fd);
  return ::close(fd);
}

int onConnect(ares_socket_t fd, const sockaddr* addr, ares_socklen_t len, void* user) {
  auto* l = static_cast<lookup*>(user);
  if (addr->sa_family != AF_INET) {
    if (!l->setupError) l->setupError = Error("bypass resolver: v6 disabled");
    errno = EAFNOSUPPORT;
    return -1;
  }
  sockaddr_storage was{};
  std::memcpy(&was, addr, std::min<size_t>(len, sizeof was));
  l->believed[fd] = was;
  const auto& servers = l->opts->servers;
  // With three servers, turn 4 gives 4 % 3 = 1, the second server. The empty check comes first in
  // the condition below, so the modulo never divides by zero.
  const uint32_t turn = DNSRotation().fetch_add(1);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(l->opts->port);
  if (servers.empty() || inet_pton(AF_INET, servers[turn % servers.size()].c_str(), &to.sin_addr) != 1) {
    errno = EINVAL;
    return -1;
  }
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// c-ares drops UDP answers whose source is not the server it asked. Since onConnect may have gone
// to another server, the remembered address is put in place of the real one.
ares_ssize_t onRecvFrom(ares_socket_t fd, void* buf, size_t len, int flags, sockaddr* from,
                        ares_socklen_t* fromLen, void* user) {
  auto* l = static_cast<lookup*>(user);
  ssize_t n = ::recv(fd, buf, len, flags);
  if (n >= 0 && from && fromLen) {
    auto it = l->believed.find(fd);
    if (it != l->believed.end()) {
      const socklen_t size = sizeof(sockaddr_in);
      std::memcpy(from, &it->second, std::min<socklen_t>(*fromLen, size));
      *fromLen = size;
    }
  }
  return n;
}

// The socket is already connected, so no destination is needed; for UDP, writev sends all the
// pieces as one datagram.
ares_ssize_t onSendv(ares_socket_t fd, const iovec* iov, int count, void*) {
  return ::writev(fd, iov, count);
}

const ares_socket_functions kSocketFunctions = {onSocket, onClose, onConnect, onRecvFrom, onSendv};

// Runs inside ares_getaddrinfo, ares_process_fd or ares_cancel on the thread of the lookup, so the
// state needs no lock. The addresses are copied as text before the result list is freed.
void onResult(void* arg, int status, int, ares_addrinfo* res) {
  auto* l = static_cast<lookup*>(arg);
  l->done = true;
  l->status = status;
  if (status != ARES_SUCCESS || !res) return;
  for (ares_addrinfo_node* n = res->nodes; n; n = n->ai_next) {
    if (n->ai_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr, text, sizeof text);
    l->addresses.emplace_back(text);
  }
  ares_freeaddrinfo(res);
}

}  // namespace

std::atomic<uint32_t>& DNSRotation() {
  static std::atomic<uint32_t> counter{0};
  return counter;
}

Result<std::vector<std::string>> LookupIPv4(const Context& ctx, const std::string& host,
                                            const ResolverOptions& opts, const InterfaceIndexFunc& indexes) {
  libraryInit();
  const std::string what = "lookup " + host;
  lookup l{&opts, &indexes, {}, {}, false, ARES_SUCCESS, {}};

  ares_options o{};
  o.timeout = static_cast<int>(opts.timeout.count());
  o.tries = opts.tries;
  o.ndots = 1;
  o.ndomains = 0;
  o.domains = nullptr;
  char lookups[] = "b";  // DNS only, never the hosts file
  o.lookups = lookups;
  ares_channel ch = nullptr;
  // c-ares reads just the options named in this mask, so a field set above has no effect without
  // its bit.
  const int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS | ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS;
  if (int rc = ares_init_options(&ch, &o, mask); rc != ARES_SUCCESS) {
    return Error::Wrap(what, Error(ares_strerror(rc)));
  }
  // One server slot per resolver, so a retry moves to a new connection; the
  // connect callback picks the actual server.
  std::vector<ares_addr_port_node> nodes(std::max<size_t>(opts.servers.size(), 1));
  // The nodes link to each other inside the vector, which must not grow after this. With no
  // servers one blank slot remains, and onConnect then refuses the connection with EINVAL.
  for (size_t i = 0; i < nodes.size(); ++i) {
    nodes[i].family = AF_INET;
    nodes[i].udp_port = nodes[i].tcp_port = opts.port;
    if (i < opts.servers.size()) inet_pton(AF_INET, opts.servers[i].c_str(), &nodes[i].addr.addr4);
    nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
  }
  ares_set_servers_ports(ch, nodes.data());
  // Must precede ares_getaddrinfo, which may open its first socket before it returns.
  ares_set_socket_functions(ch, &kSocketFunctions, &l);

  ares_addrinfo_hints hints{};
  hints.ai_family = AF_INET;
  hints.ai_flags = ARES_AI_NOSORT;  // sorting would open sockets of its own
  ares_getaddrinfo(ch, host.c_str(), nullptr, &hints, onResult, &l);

  // The result can already be there, for instance when the host is a literal address.
  while (!l.done) {
    if (ctx.Done()) {
      // Cancelling calls onResult before it returns, which sets done and ends the loop.
      ares_cancel(ch);
      continue;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev) fds.push_back({socks[i], ev, 0});
    }
    timeval limit{0, 100 * 1000};  // wake up for the context now and then
    timeval tv{};
    // Gives the shorter of 100 ms and the time to the next retry, so a cancelled context is
    // noticed soon even when no answer arrives.
    ares_timeout(ch, &limit, &tv);
    const int ms = static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    const int n = ::poll(fds.data(), fds.size(), ms);
    if (n <= 0) {
      ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
      continue;
    }
    for (const auto& p : fds) {
      if (!p.revents) continue;
      // Errors and hang-ups are passed on as readable, so that c-ares reads from the socket and
      // finds the failure itself.
      ares_process_fd(ch, (p.revents & (POLLIN | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD,
                      (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD);
    }
  }
  // Closes remaining sockets through onClose, so it must run while the lookup object still exists.
  ares_destroy(ch);

  // Addresses win even if an earlier socket failed. Otherwise the most telling cause comes first:
  // the context's end, then the socket set-up, then the text from c-ares.
  if (l.status == ARES_SUCCESS && !l.addresses.empty()) return l.addresses;
  if (auto err = ctx.Err()) return Error::Wrap(what, err);
  if (l.setupError) return Error::Wrap(what, l.setupError);
  if (l.status == ARES_SUCCESS) return Error::Wrap(what, Error("no IPv4 address"));
  return Error::Wrap(what, Error(ares_strerror(l.status)));
}

}  // namespace tavrio::bypass
