// How HTTP requests leave the process.
//
// The process-wide default transport is what every ordinary client uses (the
// backend client, the remote-content loaders). The development proxy switch
// replaces it once at start-up. Clients that must avoid the tunnel build a
// Transport of their own with a socket hook instead.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace tavrio::http {

struct Transport {
  // Proxy URL ("http://user:pass@host:port"); empty means a direct connection.
  std::string proxy;
  // Offer only HTTP/1.1, also in TLS ALPN; never attempt HTTP/2.
  bool http1Only = false;
  // Extra trust anchors (PEM file) in addition to nothing else; empty means
  // the system's roots. Tests point this at their own certificate authority.
  std::string caFile;
  // Called for every socket the transport opens, before it connects; a
  // failure aborts the request with that error. family is AF_INET/AF_INET6.
  std::function<Status(int fd, int family)> socketHook;
};

// A copy of the current process-wide default transport. Thread-safe.
Transport DefaultTransport();
// Replaces the process-wide default transport. Thread-safe; requests already
// running keep the transport they started with.
void SetDefaultTransport(Transport t);

}  // namespace tavrio::http
