// Creation of a Linux TUN interface behind tun::Device.
//
// CreateTUN opens /dev/net/tun with IFF_TUN | IFF_NO_PI (and IFF_VNET_HDR
// with offloads), names the interface
// (the kernel picks "tunN" for an empty name or expands a "%d" pattern), sets
// the requested MTU and subscribes to link notifications (rtnetlink
// RTMGRP_LINK) for the event stream of tun::Device. The interface is left
// down; raising it is the caller's job (the events then report EventUp).
// Needs CAP_NET_ADMIN. The interface disappears when the device is closed.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "tun/device.h"

namespace tavrio::tun {

struct CreateOptions {
  std::string name;  // requested interface name, at most 15 bytes
  int mtu = 1420;    // 0 keeps the kernel default
  // Segmentation and checksum offloads (IFF_VNET_HDR): the kernel hands over
  // TCP (and UDP) super-packets, which Read cuts into packets, and Write
  // joins consecutive TCP segments of a flow into super-packets. The
  // tun::Device contract is the same either way.
  bool offloads = true;
  // With offloads: Read hands a TCP super-packet over whole, as one IP
  // packet of up to 64 KiB with its checksums complete, instead of cutting
  // it into segments (for a reader with a TCP stack of its own; buffers
  // must then hold 65535 bytes). UDP super-packets are still cut.
  bool wholeTcp = false;
};

// Errors: "Error creating interface: <cause>" for open/ioctl failures.
[[nodiscard]] Result<std::unique_ptr<Device>> CreateTUN(const CreateOptions& opts);

}  // namespace tavrio::tun
