/*
 * Answers DNS queries either from the fake address pool or by asking the upstream nameservers one
 * after another. A forwarded query lives in pending_ under its own id; attempt sends it to the
 * next upstream and is run again on a timeout or failure, until finish removes the entry and calls
 * its callback. The socket and timer callbacks carry the id and not a pointer, so one that comes
 * late finds no entry and does nothing.
 */
#include "proxycore/dns/dns_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/sys_error.h"
#include "proxycore/dns/dns_message.h"
#include "proxycore/outbound/endpoint.h"

namespace tavrio::proxycore::dns {

namespace {

// How long applications may keep a fake address: short, so that a stale one
// is rarely used after the engine restarted.
constexpr uint32_t kFakeTtl = 1;

bool IsLoopback(const netcfg::IPAddr& a) {
  if (a.family == AF_INET) return a.bytes[0] == 127;
  static const uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(a.bytes.data(), one, 16) == 0;
}

}  // namespace

DnsServer::DnsServer(EventLoop& loop, FakeIpPool* fake, NameCache& names, std::vector<Endpoint> upstreams,
                     Protect protect, std::chrono::milliseconds timeout)
    : loop_(loop),
      fake_(fake),
      names_(names),
      upstreams_(std::move(upstreams)),
      protect_(std::move(protect)),
      timeout_(timeout) {}

// The callbacks of these sockets and timers capture `this`, so they are taken off the loop before
// pending_ closes the descriptors. Replies still waiting are not called.
DnsServer::~DnsServer() {
  for (auto& [id, p] : pending_) {
    if (p.fd) loop_.Remove(p.fd.Get());
    loop_.Cancel(p.timer);
  }
}

void DnsServer::Query(std::vector<uint8_t> msg, Reply reply) {
  auto q = ParseQuery(msg);
  if (!q) return;
  if (fake_ && q->qclass == kClassIN && (q->type == kTypeA || q->type == kTypeAAAA)) {
    std::vector<std::vector<uint8_t>> addrs;
    if (q->type == kTypeA) {
      const auto a = fake_->Allocate(q->name);
      addrs.emplace_back(a.bytes.begin(), a.bytes.begin() + 4);
    }
    reply(BuildAnswer(msg, *q, addrs, kFakeTtl));
    return;
  }
  // A second copy is kept because forward takes the message, while a SERVFAIL answer needs the
  // original header and question.
  auto query = msg;
  forward(std::move(msg),
          [this, query = std::move(query), q = *q, reply = std::move(reply)](Result<std::vector<uint8_t>>&& r) {
            if (!r) {
              reply(BuildAnswer(query, q, {}, 0, kRcodeServFail));
              return;
            }
            // Must read the response before the next line moves it away. With a fake pool nothing
            // is remembered here.
            if (!fake_) remember(*r);
            reply(std::move(*r));
          });
}

void DnsServer::remember(const std::vector<uint8_t>& response) {
  // A response's question reads like a query's once its QR bit is clear.
  if (response.size() < 12) return;
  std::vector<uint8_t> asQuery = response;
  // ParseQuery refuses messages with the QR bit set, so it is cleared in a copy and the response
  // itself stays unchanged.
  asQuery[2] &= 0x7f;
  auto q = ParseQuery(asQuery);
  if (!q) return;
  for (const auto& a : ResponseAddresses(response)) {
    // Stored under the name that was asked for, even when the addresses belong to an alias target
    // in the answer.
    names_.Remember(netcfg::IPAddr::FromBytes(a.size() == 4 ? AF_INET : AF_INET6, a.data()), q->name);
  }
}

void DnsServer::forward(std::vector<uint8_t> msg, std::function<void(Result<std::vector<uint8_t>>)> done) {
  if (upstreams_.empty()) {
    // Posted instead of called, so that `done` does not run before forward has returned.
    loop_.Post([done = std::move(done)] { done(Error("no nameserver to forward to")); });
    return;
  }
  const uint64_t id = nextId_++;
  Pending& p = pending_[id];
  p.msg = std::move(msg);
  p.done = std::move(done);
  attempt(id);
}

void DnsServer::attempt(uint64_t id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  Pending& p = it->second;
  loop_.Cancel(p.timer);
  if (p.fd) {
    // Taken off the loop while the descriptor is still open; once closed, its number could be
    // given to another socket.
    loop_.Remove(p.fd.Get());
    p.fd.Reset();
  }
  if (p.upstream >= upstreams_.size()) {
    finish(id, Error("no nameserver answered"));
    return;
  }
  // Advanced before anything can fail, so each further attempt moves on and the list is walked
  // only once.
  const Endpoint& up = upstreams_[p.upstream++];
  const int family = up.addr.family;
  UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_storage sa{};
  int ignored = 0;
  const socklen_t len =
      ToSockaddr(std::vector<uint8_t>(up.addr.bytes.begin(),
                                      up.addr.bytes.begin() + static_cast<ptrdiff_t>(up.addr.Size())),
                 up.port, sa, ignored);
  bool ok = fd.Valid();
  // Must come before connect, which already picks the route. Loopback upstreams need no
  // protection.
  if (ok && protect_ && !IsLoopback(up.addr)) ok = protect_(fd.Get(), family).ok();
  // Connecting a UDP socket limits it to datagrams from this upstream and lets a refused port show
  // up as an error in recv.
  ok = ok && ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&sa), len) == 0 &&
       ::send(fd.Get(), p.msg.data(), p.msg.size(), 0) == static_cast<ssize_t>(p.msg.size());
  if (!ok) {
    // Posted and not called directly, so a row of failing upstreams does not nest calls.
    loop_.Post([this, id] { attempt(id); });
    return;
  }
  const uint16_t queryId = static_cast<uint16_t>(p.msg[0] << 8 | p.msg[1]);
  const int raw = fd.Get();
  p.fd = std::move(fd);
  auto st = loop_.Add(raw, EPOLLIN, [this, id, raw, queryId](uint32_t) {
    uint8_t buf[4096];
    const ssize_t n = ::recv(raw, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      attempt(id);  // refused: the next one
      return;
    }
    std::vector<uint8_t> resp(buf, buf + n);
    auto head = ParseResponseHead(resp);
    if (!head || head->id != queryId) return;  // not ours; keep waiting
    // Only the id has to match. The response code is not looked at, so an error answer from an
    // upstream also ends the search and goes to the client.
    finish(id, std::move(resp));
  });
  if (!st) {
    p.fd.Reset();
    loop_.Post([this, id] { attempt(id); });
    return;
  }
  // Started only once the socket is watched. With two silent upstreams and the default 2500 ms,
  // the client gets SERVFAIL after about 5 seconds.
  p.timer = loop_.After(timeout_, [this, id] { attempt(id); });
}

void DnsServer::finish(uint64_t id, Result<std::vector<uint8_t>> result) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  // The entry is moved out and erased before `done` runs, so the callback runs once and may itself
  // start new queries.
  Pending p = std::move(it->second);
  pending_.erase(it);
  if (p.fd) loop_.Remove(p.fd.Get());
  loop_.Cancel(p.timer);
  p.done(std::move(result));
}

}  // namespace tavrio::proxycore::dns
