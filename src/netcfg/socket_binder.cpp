/*
 * Converts the interface index to a name, since SO_BINDTODEVICE takes names; index 0 skips the
 * lookup and passes length 0, which makes the kernel drop the binding.
 */
#include "netcfg/socket_binder.h"

#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/sys_error.h"

namespace tavrio::netcfg {

Status BindSocketToDevice(int fd, uint32_t ifindex) {
  char name[IF_NAMESIZE] = {};
  if (ifindex != 0 && !if_indextoname(ifindex, name)) return SysError("interface name", errno);
  socklen_t len = ifindex == 0 ? 0 : static_cast<socklen_t>(strnlen(name, IF_NAMESIZE));
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, len) != 0) return SysError("SO_BINDTODEVICE", errno);
  return OK();
}

}  // namespace tavrio::netcfg
