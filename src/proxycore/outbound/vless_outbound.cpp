/*
 * Turns one proxy's settings into a stack of transport layers and opens streams or UDP sessions
 * over it. Transport composes factories from the bottom up, each holding the one below, so calling
 * the outermost builds the whole stack. OpenStream and OpenDatagrams encode the request header,
 * obtain that factory and pass both to the session object. When either step fails, the caller gets
 * an object made to fail with the error, not a null pointer.
 */
#include "proxycore/outbound/vless_outbound.h"

#include "http/transport.h"
#include "proxycore/outbound/endpoint.h"
#include "proxycore/outbound/failing.h"
#include "proxycore/outbound/tcp_stream.h"
#include "proxycore/outbound/tls_transport.h"
#include "proxycore/outbound/vless_datagrams.h"
#include "proxycore/outbound/vless_stream.h"
#include "proxycore/outbound/ws_transport.h"

namespace tavrio::proxycore {

// where_ is built from server_, and server_ from proxy_, so the members' declaration order in the
// class matters.
VLESSOutbound::VLESSOutbound(config::Proxy proxy, OutboundEnv env)
    : proxy_(std::move(proxy)),
      env_(std::move(env)),
      server_(DestinationOf(proxy_.server, proxy_.port)),
      where_(HostPort(server_)) {}

Result<TransportFactory> VLESSOutbound::Transport() {
  // tls_ starts as a successful result holding a null pointer, which means "not tried yet". Either
  // outcome is then kept: later connections share the context, or get the same error without
  // another attempt.
  if (proxy_.tls && tls_.ok() && !*tls_) {
    tls_ = TlsContext::Create(http::DefaultTransport().caFile, !proxy_.skipCertVerify, proxy_.alpn);
  }
  if (proxy_.tls && !tls_.ok()) return Error::Wrap("vless: tls with " + where_, tls_.error());

  // The factories capture copies and not this object, so a layer built from them refers to none of
  // its members.
  TransportFactory layers = [env = env_,
                             server = server_](StreamHandler& upper) -> std::unique_ptr<OutboundStream> {
    return std::make_unique<TcpStream>(env, server, upper, TcpStreamOptions{.label = "vless"});
  };
  // With server "a.example" and no serverName, "a.example" is used for SNI and the certificate
  // check, and also as the WebSocket host when wsHost is empty.
  const std::string serverName = proxy_.serverName.empty() ? proxy_.server : proxy_.serverName;
  if (proxy_.tls) {
    TlsOptions o{.context = *tls_, .serverName = serverName, .where = where_};
    // The old factory is moved into `below` before the assignment replaces `layers`. Copies of `o`
    // share one TlsContext.
    layers = [loop = env_.loop, o,
              below = std::move(layers)](StreamHandler& upper) -> std::unique_ptr<OutboundStream> {
      return std::make_unique<TlsTransport>(*loop, o, upper, below);
    };
  }
  // Added last, so WebSocket lies above TLS and its upgrade and frames are encrypted. The possible
  // stacks are TCP, TLS on TCP, WebSocket on TCP, and WebSocket on TLS on TCP.
  if (proxy_.network == config::Network::WebSocket) {
    WsOptions o{.host = proxy_.wsHost.empty() ? serverName : proxy_.wsHost,
                .path = proxy_.wsPath,
                .headers = proxy_.wsHeaders,
                .where = where_};
    layers = [loop = env_.loop, o,
              below = std::move(layers)](StreamHandler& upper) -> std::unique_ptr<OutboundStream> {
      return std::make_unique<WsTransport>(*loop, o, upper, below);
    };
  }
  return layers;
}

Result<std::vector<uint8_t>> VLESSOutbound::Header(wire::VLESSCommand cmd, const Destination& dest) const {
  // A domain takes precedence over the address: the name goes into the request and the server
  // resolves it.
  auto h = dest.domain.empty() ? wire::EncodeVLESSRequest(proxy_.uuid, cmd, dest.ip, dest.port)
                               : wire::EncodeVLESSRequest(proxy_.uuid, cmd, dest.domain, dest.port);
  if (!h.ok()) return Error::Wrap("vless: request for " + HostPort(dest), h.error());
  return h;
}

std::unique_ptr<OutboundStream> VLESSOutbound::OpenStream(const Destination& dest, StreamHandler& handler) {
  auto header = Header(wire::VLESSCommand::TCP, dest);
  if (!header.ok()) return FailingStream(*env_.loop, handler, header.error());
  auto transport = Transport();
  if (!transport.ok()) return FailingStream(*env_.loop, handler, transport.error());
  // The stream calls the factory only in its constructor, so the local result may go when this
  // returns.
  return std::make_unique<VLESSStream>(*env_.loop, std::move(*header), where_, handler, *transport);
}

std::unique_ptr<OutboundDatagrams> VLESSOutbound::OpenDatagrams(const Destination& dest,
                                                                DatagramHandler& handler) {
  // Checked before any encoding or TLS set-up.
  if (!proxy_.udp) {
    return FailingDatagrams(
        *env_.loop, handler,
        Error("vless: UDP is not enabled for proxy \"" + proxy_.name + "\" (udp: false)"));
  }
  auto header = Header(wire::VLESSCommand::UDP, dest);
  if (!header.ok()) return FailingDatagrams(*env_.loop, handler, header.error());
  auto transport = Transport();
  if (!transport.ok()) return FailingDatagrams(*env_.loop, handler, transport.error());
  // Errors of this session name the destination, whereas those of VLESSStream name the server.
  return std::make_unique<VLESSDatagrams>(std::move(*header), HostPort(dest), handler, *transport);
}

}  // namespace tavrio::proxycore
