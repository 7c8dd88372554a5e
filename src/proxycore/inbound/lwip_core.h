// The process's one lwIP instance (a TCP/IP stack library with its own
// thread for timers). Every lwIP call outside lwIP's callbacks is made under
// CoreLock; lwIP runs its callbacks with the lock held.
#pragma once

extern "C" {
// lwIP's options header declares its lock functions without C linkage of its
// own.
#include "lwipopts.h"
}
#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"

// The checksum routine lwIP calls, defined by the inbound (lwip_core.cpp).
extern "C" uint16_t lwip_standard_chksum(const void* dataptr, int len);

namespace tavrio::proxycore::lwip {

// Starts lwIP's thread the first time; later calls return at once. It runs
// for the rest of the process.
void EnsureStarted();

class CoreLock {
 public:
  CoreLock() { LOCK_TCPIP_CORE(); }
  ~CoreLock() { UNLOCK_TCPIP_CORE(); }
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

}  // namespace tavrio::proxycore::lwip
