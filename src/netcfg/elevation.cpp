/*
 * Asks the kernel for the effective capabilities through the raw capget call and tests one bit.
 */
#include "netcfg/elevation.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tavrio::netcfg {

bool HasNetAdmin() {
  // Pid 0 means the calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  constexpr unsigned cap = CAP_NET_ADMIN;
  // CAP_NET_ADMIN is 12: word 0, bit 12.
  return (data[cap / 32].effective & (1u << (cap % 32))) != 0;
}

}  // namespace tavrio::netcfg
