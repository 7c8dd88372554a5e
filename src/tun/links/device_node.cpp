/*
 * Accepts an existing node only if its type and device numbers match, and creates one only when
 * the path is missing. A wrong file at the path is reported, not replaced.
 */
#include "tun/links/device_node.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "base/sys_error.h"

namespace tavrio::tun {
namespace {

constexpr unsigned kTunMajor = 10;
constexpr unsigned kTunMinor = 200;


}  // namespace

Result<std::string> EnsureDeviceNode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (!S_ISCHR(st.st_mode) || major(st.st_rdev) != kTunMajor || minor(st.st_rdev) != kTunMinor) {
      return Error(path + " is not the TUN device");
    }
    return path;
  }
  // Other failures, such as a folder that may not be searched, do not show that the node is
  // missing.
  if (errno != ENOENT) return SysError("stat " + path, errno);
  // "/dev/net/tun" needs "/dev/net"; a path directly under the root, or without a slash, needs no
  // folder made.
  if (auto slash = path.find_last_of('/'); slash != std::string::npos && slash > 0) {
    std::string dir = path.substr(0, slash);
    if (auto st = platform::MakeDirs(dir, 0755); !st) return st.error();
  }
  if (mknod(path.c_str(), S_IFCHR | 0666, makedev(kTunMajor, kTunMinor)) != 0) {
    return SysError("create " + path, errno);
  }
  // mknod honours the umask; the device node is meant for everyone to open.
  if (chmod(path.c_str(), 0666) != 0) return SysError("chmod " + path, errno);
  return path;
}

Result<std::string> EnsureDeviceNode() { return EnsureDeviceNode(kTunDevicePath); }

}  // namespace tavrio::tun
