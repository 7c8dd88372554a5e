#include "proxycore/inbound/lwip_core.h"

#include <arpa/inet.h>

#include <cstdint>
#include <future>
#include <mutex>
#include <span>

#include "tun/offload/checksum.h"

namespace tavrio::proxycore::lwip {

void EnsureStarted() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::promise<void> ready;
    tcpip_init([](void* arg) { static_cast<std::promise<void>*>(arg)->set_value(); }, &ready);
    ready.get_future().wait();
  });
}

}  // namespace tavrio::proxycore::lwip

// lwIP sums checksums a 16-bit word at a time, and it verifies every segment
// the inbound hands it, which made that loop the inbound's largest single
// cost. The stack calls its checksum routine through its exported symbol, so
// this definition takes its place in the process, as a port's optimised
// checksum would, with the same result: the folded ones'-complement sum in
// network byte order, for any alignment and length. It lives in this file
// because the program always links it (lwip::EnsureStarted).
extern "C" uint16_t lwip_standard_chksum(const void* dataptr, int len) {
  if (len <= 0) return 0;
  const uint32_t sum = tavrio::tun::offload::Combine(
      tavrio::tun::offload::Sum(std::span(static_cast<const uint8_t*>(dataptr), static_cast<size_t>(len))), 0);
  return htons(static_cast<uint16_t>(sum));
}
