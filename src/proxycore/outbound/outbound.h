// How the engine reaches a destination: one Outbound per proxy of the running
// document (VLESS, DIRECT, REJECT). The inbound side (TUN) opens a stream per
// TCP connection and a datagram session per UDP flow and destination.
//
// Threading: everything here is called on the engine's EventLoop thread, and
// every handler call is made on it too.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "proxycore/engine/event_loop.h"
#include "proxycore/rule_matcher.h"

namespace tavrio::proxycore {

// What a stream delivers to its inbound side.
class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  // The way to the destination is set up (for VLESS: transport connected and,
  // with TLS/WebSocket, the handshakes done). Writes before it are buffered.
  virtual void OnOpen() = 0;
  // Bytes from the destination. Not called while reading is paused.
  virtual void OnData(std::span<const uint8_t> data) = 0;
  // The buffered outgoing bytes fell below the low mark after Write said
  // "stop".
  virtual void OnWritable() = 0;
  // The destination finished sending (EOF). Writing may go on.
  virtual void OnEnd() = 0;
  // The stream failed (dial, TLS, protocol, reset, REJECT). No call follows.
  virtual void OnError(const Error& err) = 0;
};

class OutboundStream {
 public:
  // Destroying the stream closes it at once; no handler call follows.
  virtual ~OutboundStream() = default;
  // Queues bytes for the destination. Returns false when the queue passed its
  // high mark: the caller stops feeding until OnWritable.
  virtual bool Write(std::span<const uint8_t> data) = 0;
  // Sends EOF after what is queued.
  virtual void ShutdownWrite() = 0;
  // While paused, OnData is not called (the peer is slowed by TCP itself).
  virtual void PauseReading(bool paused) = 0;
};

// Payload of the error a stream or session fails with when the server ended
// the connection before answering the request (for VLESS: before its
// response header). That is how a VLESS server turns a request away, an
// unknown user id among others.
struct ClosedBeforeAnswer {};

// What a datagram session delivers to its inbound side.
class DatagramHandler {
 public:
  virtual ~DatagramHandler() = default;
  // The server took the session (for VLESS: its response header arrived),
  // once, before any datagram. Nothing to do for most handlers.
  virtual void OnAnswered() {}
  // One datagram from the session's destination.
  virtual void OnDatagram(std::span<const uint8_t> payload) = 0;
  // The session failed; no call follows.
  virtual void OnError(const Error& err) = 0;
};

// UDP to one destination (VLESS carries one destination per UDP session).
class OutboundDatagrams {
 public:
  virtual ~OutboundDatagrams() = default;
  // Best effort, like UDP: a datagram that cannot be queued is dropped.
  virtual void Send(std::span<const uint8_t> payload) = 0;
};

class Outbound {
 public:
  virtual ~Outbound() = default;
  // Never null: a failure is reported through handler.OnError later on the
  // loop (never from inside this call).
  [[nodiscard]] virtual std::unique_ptr<OutboundStream> OpenStream(const Destination& dest,
                                                                   StreamHandler& handler) = 0;
  [[nodiscard]] virtual std::unique_ptr<OutboundDatagrams> OpenDatagrams(const Destination& dest,
                                                                         DatagramHandler& handler) = 0;
};

// What outbounds need from the engine around them.
struct OutboundEnv {
  EventLoop* loop = nullptr;
  // Called on every socket an outbound creates, before connect/send, with its
  // address family: keeps the socket off the TUN (pins it to the uplink).
  // Empty: nothing to do. An error fails that stream or session.
  std::function<Status(int fd, int family)> protect;
  // Resolves a domain to addresses (4 or 16 bytes each) for outbounds that
  // need one (DIRECT to a domain, a proxy server given by name). Asynchronous:
  // `done` runs on the loop.
  using Addresses = std::vector<std::vector<uint8_t>>;
  std::function<void(const std::string& domain, std::function<void(Result<Addresses>)> done)> resolve;
  // The core's log stream: level 0 debug … 3 error, and a single-line text.
  std::function<void(int level, const std::string& text)> log;
};

// The outbound for one proxy of the document.
[[nodiscard]] std::unique_ptr<Outbound> MakeOutbound(const config::Proxy& proxy, const OutboundEnv& env);

}  // namespace tavrio::proxycore
