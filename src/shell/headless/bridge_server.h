// The headless bridge's HTTP server on loopback (libmicrohttpd):
//   POST /api/call   {"method": NAME, "args": [...]} -> {"result": ...} | {"error": TEXT}
//   GET  /api/events server-sent events, one {"name": ..., "data": [...]} per message
//   GET  /...        the embedded UI
// Every request passes the RequestGuard first (Host, Origin, and the token
// for /api/*); refusals get 403, run nothing and close the connection.
//
// One thread reads and writes every connection (epoll), so slow or idle
// clients hold no thread: a method runs on a thread of its own while its
// connection is parked, and an event stream is parked until an event or a
// keep-alive comes. Limits: a deadline for each request's header and body,
// a cap on connections (all clients share the loopback address, so this is
// also the per-client cap), on event streams, on calls running at once, on
// the body size whatever its transfer encoding, and on JSON nesting.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/embedded_fs.h"
#include "base/error.h"
#include "core/shell/window_shell.h"
#include "shell/headless/event_hub.h"

namespace tavrio::shell {

class BridgeServer {
 public:
  struct Limits {
    size_t maxBody = 1 << 20;       // larger bodies: 413, or the connection closed mid-body
    unsigned maxConnections = 512;  // further connections are closed when accepted
    size_t maxEventStreams = 256;   // further streams: 503
    size_t maxCalls = 64;           // methods running at once; further calls: 503
    std::chrono::milliseconds requestDeadline{10000};  // header and body of one request
    unsigned idleTimeoutSeconds = 30;                  // no traffic on an unparked connection
    std::chrono::milliseconds pingInterval{15000};     // keep-alive comment on event streams
  };

  BridgeServer(core::Bindings bindings, const EmbeddedFS* assets, EventHub& hub, std::string token,
               Limits limits);
  BridgeServer(core::Bindings bindings, const EmbeddedFS* assets, EventHub& hub, std::string token)
      : BridgeServer(std::move(bindings), assets, hub, std::move(token), Limits{}) {}
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  // Binds `host` (a loopback literal) at `port` (0: any free port) and
  // serves on threads of its own. Returns the bound port.
  [[nodiscard]] Result<int> Listen(const std::string& host, int port);
  // Ends the event streams, answers calls still running with 503, stops the
  // server and waits a few seconds for running methods. Idempotent.
  void Stop();

  struct impl;

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace tavrio::shell
