/*
 * Answers the system resolver's questions through Winsock and IP Helper.
 */
#include "conf/system_facts.h"

// clang-format off
#include "platform/os_net.h"
#include <netioapi.h>
// clang-format on

namespace tavrio::conf {

void StartSockets() {
  // The initialiser of a local static runs once even when threads arrive together, and later calls
  // skip it.
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

// The forwarding table IP Helper reports, both families.
bool HasDefaultRoute() {
  MIB_IPFORWARD_TABLE2* table = nullptr;
  if (GetIpForwardTable2(AF_UNSPEC, &table) != NO_ERROR || !table) return false;
  bool found = false;
  for (ULONG i = 0; i < table->NumEntries && !found; ++i) {
    const MIB_IPFORWARD_ROW2& row = table->Table[i];
    // A prefix length of 0 matches every address of its family, which is what makes a route the
    // default.
    found =
        row.DestinationPrefix.PrefixLength == 0 && row.InterfaceLuid.Info.IfType != IF_TYPE_SOFTWARE_LOOPBACK;
  }
  FreeMibTable(table);
  return found;
}

bool IsHostNotFoundCode(int rc) { return rc == EAI_NONAME || rc == EAI_NODATA; }

}  // namespace tavrio::conf
