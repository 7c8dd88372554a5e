// The check a start makes of a proxy the rules can reach: its transport
// (TCP, TLS, WebSocket) comes up and, where the server can be asked, the
// server accepts a request carrying the proxy's user id. A VLESS server
// judges the user id only when a request arrives and turns a wrong one away
// by ending the connection without an answer, so the transport alone cannot
// show it. The request is one small DNS query over UDP to a nameserver:
// for UDP the server dials nothing that could fail, so a working server
// never ends the connection over it.
//
// Threading: made, run and destroyed on the engine's loop; `done` runs on
// it, once, never from inside the constructor. Nothing is called after the
// probe is destroyed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"
#include "proxycore/engine/event_loop.h"
#include "proxycore/outbound/life_token.h"
#include "proxycore/outbound/outbound.h"

namespace tavrio::proxycore {

class ProxyProbe final {
 public:
  enum class Verdict {
    Accepted,  // the server answered the request: the user id is good
    NoAnswer,  // no answer within the window: a slow server or a blocked DNS path, so it stays unknown
    NotAsked,  // no nameserver given: the transport was all there was to check
  };

  struct Options {
    Destination server;                     // the stream is opened to it, as a transport check
    std::optional<Destination> nameserver;  // where the query goes; none: transport only
    std::chrono::milliseconds limit{0};     // for the whole probe
    std::chrono::milliseconds window{0};    // for an answer, cut to what is left of `limit`
  };

  // Errors: the transport's own; "no connection within LIMIT"; for a server
  // that ends or resets the connection before any answer, "the server closed
  // the connection before answering: wrong user id?"; and what else fails
  // the request (a reply that is not a VLESS response, among others).
  using Done = std::function<void(Result<Verdict>)>;

  ProxyProbe(EventLoop& loop, Outbound& outbound, Options options, Done done);
  ~ProxyProbe();
  ProxyProbe(const ProxyProbe&) = delete;
  ProxyProbe& operator=(const ProxyProbe&) = delete;

 private:
  // The transport check's stream.
  struct StreamSide final : StreamHandler {
    explicit StreamSide(ProxyProbe& p) : probe(p) {}
    void OnOpen() override { probe.opened(); }
    void OnData(std::span<const uint8_t>) override { probe.opened(); }
    void OnWritable() override {}
    void OnEnd() override { probe.opened(); }
    void OnError(const Error& err) override { probe.streamFailed(err); }
    ProxyProbe& probe;
  };
  // The request's session.
  struct RequestSide final : DatagramHandler {
    explicit RequestSide(ProxyProbe& p) : probe(p) {}
    void OnAnswered() override { probe.finish(Verdict::Accepted); }
    void OnDatagram(std::span<const uint8_t>) override { probe.finish(Verdict::Accepted); }
    void OnError(const Error& err) override { probe.requestFailed(err); }
    ProxyProbe& probe;
  };

  void opened();
  void streamFailed(const Error& err);
  void requestFailed(const Error& err);
  void finish(Result<Verdict> result);
  // Releases the stream and session later on the loop: they may be the
  // caller right now.
  void releaseLater();

  EventLoop& loop_;
  Outbound& outbound_;
  const Options options_;
  Done done_;
  const std::chrono::steady_clock::time_point deadline_;
  StreamSide streamSide_{*this};
  RequestSide requestSide_{*this};
  std::unique_ptr<OutboundStream> stream_;
  std::unique_ptr<OutboundDatagrams> datagrams_;
  EventLoop::TimerId timer_ = 0;
  bool open_ = false;
  bool finished_ = false;
  LifeToken life_;
};

}  // namespace tavrio::proxycore
