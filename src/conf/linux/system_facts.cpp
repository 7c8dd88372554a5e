/*
 * Tells whether a Linux host has a default route and whether a resolver code means the name has no
 * address. Routes are read afresh on each call, and a file that cannot be opened counts as empty.
 */
#include "conf/system_facts.h"

#include <fstream>
#include <sstream>
#include <string>

#include "platform/os_net.h"

namespace tavrio::conf {

void StartSockets() {}

// The main tables the kernel exposes through /proc.
bool HasDefaultRoute() {
  std::ifstream v4("/proc/net/route");
  std::string line;
  std::getline(v4, line);  // header
  while (std::getline(v4, line)) {
    std::istringstream in(line);
    std::string iface, dest, gw, flags, refcnt, use, metric, mask;
    if (in >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask) {
      if (dest == "00000000" && mask == "00000000") return true;
    }
  }
  std::ifstream v6("/proc/net/ipv6_route");
  while (std::getline(v6, line)) {
    std::istringstream in(line);
    std::string dest, plen, src, splen, next, metric, ref, use, flags, iface;
    if (in >> dest >> plen >> src >> splen >> next >> metric >> ref >> use >> flags >> iface) {
      // A ::/0 entry on the loopback device does not count.
      if (plen == "00" && iface != "lo" && dest == std::string(32, '0')) return true;
    }
  }
  return false;
}

bool IsHostNotFoundCode(int rc) { return rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY; }

}  // namespace tavrio::conf
