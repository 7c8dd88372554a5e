// Plain records of the kernel's link, address and route tables.
#pragma once

#include <cstdint>
#include <string>

#include "netcfg/ip.h"

namespace tavrio::netcfg {

inline constexpr uint32_t kMainTable = 254;  // RT_TABLE_MAIN
inline constexpr uint8_t kProtoStatic = 4;   // RTPROT_STATIC: set by an administrator tool
inline constexpr uint8_t kProtoKernel = 2;   // RTPROT_KERNEL: made by the kernel for an address

struct Link {
  uint32_t index = 0;
  std::string name;
  bool adminUp = false;  // IFF_UP
  bool running = false;  // IFF_RUNNING: carrier present and usable
  uint32_t mtu = 0;
  std::string kind;      // rtnetlink link kind ("tun", "veth", ...), empty for plain devices

  // Operationally up: configured up and able to pass traffic.
  bool OperUp() const { return adminUp && running; }
};

struct Address {
  uint32_t ifindex = 0;
  IPPrefix prefix;      // the local address with the prefix length of its subnet
  bool noDAD = false;   // IPv6: skip duplicate address detection
};

struct Route {
  IPPrefix dst;          // 0.0.0.0/0 or ::/0 for a default route
  IPAddr gateway;        // AF_UNSPEC: on-link (no next hop)
  uint32_t ifindex = 0;
  uint32_t metric = 0;   // the kernel's route priority
  uint32_t table = kMainTable;
  uint8_t protocol = kProtoStatic;
  uint8_t scope = 0;     // filled from dumps; derived when adding
  uint8_t type = 1;      // RTN_UNICAST
  bool onlink = false;   // RTNH_F_ONLINK: gateway reachable without a covering subnet route
  IPAddr prefsrc;        // preferred source, kept when a route is re-added
  bool multipath = false;  // dumps only: the route has several next hops (not handled here)

  bool IsDefault() const { return dst.bits == 0; }
  std::string String() const;
};

}  // namespace tavrio::netcfg
