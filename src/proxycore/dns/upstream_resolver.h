// Looks names up for the outbounds (a DIRECT destination or a proxy server
// given by name) with c-ares, driven by the engine's event loop: its sockets
// are watched through Add/Modify/Remove and its timeouts run as loop timers,
// so no thread waits on DNS.
//
// Queries go to the document's nameservers (see ParseNameserver), or to the
// system's when it names none; DNS only (no hosts file, no search domains),
// A and AAAA, IPv4 addresses first. Every socket c-ares opens goes through
// `protect` before it connects, so lookups never enter the TUN.
#pragma once

#include <ares.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "proxycore/engine/event_loop.h"
#include "proxycore/outbound/life_token.h"
#include "proxycore/outbound/outbound.h"

namespace tavrio::proxycore::dns {

class UpstreamResolver {
 public:
  using Done = std::function<void(Result<OutboundEnv::Addresses>)>;

  // Loop thread (or before Run). Fails for a nameserver ParseNameserver
  // refuses, or when c-ares cannot start.
  [[nodiscard]] static Result<std::unique_ptr<UpstreamResolver>> Create(
      EventLoop& loop, const std::vector<std::string>& nameservers,
      std::function<Status(int fd, int family)> protect);
  // Lookups still running are dropped without a call.
  ~UpstreamResolver();
  UpstreamResolver(const UpstreamResolver&) = delete;
  UpstreamResolver& operator=(const UpstreamResolver&) = delete;

  // The addresses of `name`; `done` runs later on the loop (never from
  // inside this call) with them, or with the lookup's failure ("Domain name
  // not found", "Timeout while contacting DNS servers", a protect error, …).
  void Resolve(const std::string& name, Done done);

  // What OutboundEnv::resolve expects, bound to this resolver (which must
  // outlive every outbound using it).
  [[nodiscard]] std::function<void(const std::string&, Done)> AsEnvResolve();

  // Lookups tuned for a resolver on the path of every connection.
  static constexpr int kTimeoutMs = 2000;
  static constexpr int kTries = 2;

 private:
  struct Lookup;
  UpstreamResolver(EventLoop& loop, std::function<Status(int, int)> protect);
  static void OnSockState(void* data, ares_socket_t fd, int readable, int writable);
  static int OnSocketCreated(ares_socket_t fd, int type, void* data);
  static void OnResult(void* arg, int status, int timeouts, ares_addrinfo* res);
  void OnEvents(int fd, uint32_t events);
  void Reschedule();

  EventLoop& loop_;
  std::function<Status(int, int)> protect_;
  ares_channel channel_ = nullptr;
  std::unordered_map<int, uint32_t> watched_;  // descriptor → events asked for
  EventLoop::TimerId timer_ = 0;
  bool destroying_ = false;
  Error protectError_;  // why the last socket was refused, until one is protected
  LifeToken life_;
};

}  // namespace tavrio::proxycore::dns
