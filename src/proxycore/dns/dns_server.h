// The engine's own DNS: answers the queries the TUN inbound hijacks. In
// fake-ip mode an A query is answered
// at once with the name's fake address (AAAA with no address, so that
// applications use the fake IPv4 one); everything else is forwarded to the
// upstream nameservers over UDP sockets kept off the TUN, and the addresses
// of forwarded answers are remembered with their name.
//
// Loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "proxycore/dns/fake_ip_pool.h"
#include "proxycore/dns/name_cache.h"
#include "proxycore/engine/event_loop.h"
#include "proxycore/inbound/endpoint.h"

namespace tavrio::proxycore::dns {

class DnsServer {
 public:
  using Reply = std::function<void(std::vector<uint8_t> response)>;
  using Protect = std::function<Status(int fd, int family)>;

  // `fake` may be null (normal mode). Each upstream is tried in turn, for
  // `timeout` each.
  DnsServer(EventLoop& loop, FakeIpPool* fake, NameCache& names, std::vector<Endpoint> upstreams,
            Protect protect, std::chrono::milliseconds timeout = std::chrono::milliseconds(2500));
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  // Answers one query message; `reply` runs on the loop (maybe before Query
  // returns) unless the message is not a query. A query no upstream answers
  // gets SERVFAIL.
  void Query(std::vector<uint8_t> msg, Reply reply);

 private:
  struct Pending {
    std::vector<uint8_t> msg;
    size_t upstream = 0;
    UniqueFd fd;
    EventLoop::TimerId timer = 0;
    std::function<void(Result<std::vector<uint8_t>>)> done;
  };
  // Sends `msg` to the upstreams in turn; `done` gets the first answer.
  void forward(std::vector<uint8_t> msg, std::function<void(Result<std::vector<uint8_t>>)> done);
  void attempt(uint64_t id);
  void finish(uint64_t id, Result<std::vector<uint8_t>> result);
  void remember(const std::vector<uint8_t>& response);

  EventLoop& loop_;
  FakeIpPool* fake_;
  NameCache& names_;
  const std::vector<Endpoint> upstreams_;
  const Protect protect_;
  const std::chrono::milliseconds timeout_;
  std::map<uint64_t, Pending> pending_;
  uint64_t nextId_ = 1;
};

}  // namespace tavrio::proxycore::dns
