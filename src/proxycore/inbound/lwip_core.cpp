#include "proxycore/inbound/lwip_core.h"

#include <future>
#include <mutex>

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
