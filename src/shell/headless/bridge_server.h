// The headless bridge's HTTP server on loopback:
//   POST /api/call   {"method": NAME, "args": [...]} -> {"result": ...} | {"error": TEXT}
//   GET  /api/events server-sent events, one {"name": ..., "data": [...]} per message
//   GET  /...        the embedded UI
// Every request passes the RequestGuard first; refusals get 403 and change
// nothing.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/embedded_fs.h"
#include "base/error.h"
#include "core/shell/window_shell.h"
#include "shell/headless/event_hub.h"

namespace httplib {
class Server;
}

namespace tavrio::shell {

class BridgeServer {
 public:
  // Open event streams at most; further ones get 503.
  static constexpr size_t maxEventStreams = 8;

  BridgeServer(core::Bindings bindings, const EmbeddedFS* assets, EventHub& hub, std::string token);
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  // Binds `host` (a loopback literal) at `port` (0: any free port) and
  // serves on a thread of its own. Returns the bound port.
  [[nodiscard]] Result<int> Listen(const std::string& host, int port);
  // Ends the event streams and the server; waits for the serving thread.
  void Stop();

 private:
  void routes(const std::string& host, int port);

  core::Bindings bindings_;
  const EmbeddedFS* assets_;
  EventHub& hub_;
  std::string token_;
  std::unique_ptr<httplib::Server> svr_;
  std::thread thread_;
};

}  // namespace tavrio::shell
