// The byte stream to a proxy server, built in layers: TCP at the bottom,
// TLS on it, WebSocket on either. Every layer is an OutboundStream to the
// layer (or protocol) above and the StreamHandler of the layer below, which
// it owns; so a layer sees OnOpen once the layers under it are set up, and
// back-pressure, pausing and errors pass straight through.
#pragma once

#include <functional>
#include <memory>

#include "proxycore/outbound/outbound.h"

namespace tavrio::proxycore {

// Makes the layers below for a layer that will handle their events.
using TransportFactory = std::function<std::unique_ptr<OutboundStream>(StreamHandler& upper)>;

}  // namespace tavrio::proxycore
