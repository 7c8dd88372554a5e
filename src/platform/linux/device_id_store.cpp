/*
 * Keeps the identifier as one line in a small file under the config folder; SaveDeviceId appends a
 * newline and LoadDeviceId trims it off again.
 */
#include "platform/device_id_store.h"

#include <unistd.h>

#include <cerrno>

#include "base/strings.h"
#include "base/sys_error.h"
#include "platform/atomic_file.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace tavrio::platform {
namespace {

std::string keyDir(const std::string& productName) { return ConfigHome() + "/" + productName; }
std::string keyFile(const std::string& productName) { return keyDir(productName) + "/hwid"; }

}  // namespace

Result<std::string> LoadDeviceId(const std::string& productName) {
  auto text = ReadFile(keyFile(productName));
  if (!text) {
    // Only a missing file becomes DeviceIdNotFound; a permission or read error passes through, so
    // callers can tell an absent identifier from an unreadable one.
    if (IsNotExist(text.error())) return Error::WithPayload("HWID: not found", DeviceIdNotFound{});
    return text.error();
  }
  return std::string(strings::TrimRight(*text, "\r\n "));
}

Status SaveDeviceId(const std::string& productName, const std::string& id) {
  // The folder must exist first, as the atomic write creates its temporary file there.
  if (auto st = MakeDirs(keyDir(productName), 0777); !st) return st;
  return WriteFileAtomic(keyFile(productName), id + "\n", 0600);
}

Status RemoveDeviceIdKey(const std::string& productName) {
  if (::unlink(keyFile(productName).c_str()) != 0 && errno != ENOENT) {
    return Error(fmt::format("remove {}: {}", keyFile(productName), ErrnoText(errno)));
  }
  ::rmdir(keyDir(productName).c_str());  // only when empty
  return OK();
}

}  // namespace tavrio::platform
