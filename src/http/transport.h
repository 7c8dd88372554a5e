// How HTTP requests leave the process.
//
// The process-wide default transport is what every ordinary client uses (the
// backend client, the remote-content loaders). The development proxy switch
// replaces it once at start-up. Clients that must avoid the tunnel build a
// Transport of their own with a socket hook instead.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

struct sockaddr;

namespace tavrio::http {

class ConnectionPool;

struct Transport {
  // Proxy URL ("http://user:pass@host:port"); empty means a direct connection.
  std::string proxy;
  // Offer only HTTP/1.1, also in TLS ALPN; never attempt HTTP/2.
  bool http1Only = false;
  // Extra trust anchors (PEM file) in addition to nothing else; empty means
  // the system's roots. Tests point this at their own certificate authority.
  std::string caFile;
  // Called for every socket the transport opens, before it connects to
  // `dest` (AF_INET or AF_INET6); a failure aborts the request with that
  // error.
  std::function<Status(int fd, const sockaddr& dest)> socketHook;
  // Connect only over IPv4.
  bool ipv4Only = false;
  // Limit of connecting, TLS handshake included; 0 means libcurl's default.
  std::chrono::milliseconds connectTimeout{0};
  // TCP keep-alive probes after this much idle time, then at this interval;
  // 0 means none.
  std::chrono::seconds keepAlive{0};
  // Resolves host names instead of the system resolver: the IPv4 or IPv6
  // addresses of `host` as text. Address literals never reach it. A client
  // with a resolver does not follow redirects (the new host would escape
  // it); the redirect answer is returned as it is.
  std::function<Result<std::vector<std::string>>(const Context& ctx, const std::string& host)> resolve;
  // Connections kept between requests; none (a fresh connection per
  // request) when empty.
  std::shared_ptr<ConnectionPool> pool;
};

// A copy of the current process-wide default transport. Thread-safe.
Transport DefaultTransport();
// Replaces the process-wide default transport. Thread-safe; requests already
// running keep the transport they started with.
void SetDefaultTransport(Transport t);

}  // namespace tavrio::http
