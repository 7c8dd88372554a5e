#include "core/system/hwid.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "platform/atomic_file.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "base/sys_error.h"

namespace tavrio::system {
namespace {

struct notFound {};

std::string keyDir(const std::string& productName) { return platform::ConfigHome() + "/" + productName; }
std::string keyFile(const std::string& productName) { return keyDir(productName) + "/hwid"; }

}  // namespace

bool isNotFound(const Error& err) { return err.Find<notFound>() != nullptr; }

std::string NewUUID() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no secure random source: nothing sensible to fall back to
    }
    got += static_cast<size_t>(n);
  }
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

Result<std::string> loadHWID(const std::string& productName) {
  auto text = platform::ReadFile(keyFile(productName));
  if (!text) {
    if (platform::IsNotExist(text.error())) return Error::WithPayload("HWID: not found", notFound{});
    return text.error();
  }
  return std::string(strings::TrimRight(*text, "\r\n "));
}

Status saveHWID(const std::string& id, const std::string& productName) {
  if (auto st = platform::MakeDirs(keyDir(productName), 0777); !st) return st;
  return platform::WriteFileAtomic(keyFile(productName), id + "\n", 0600);
}


std::string GenerateHWID(const std::string& productName) {
  if (auto id = loadHWID(productName); id && !id->empty()) return *id;
  std::string id = NewUUID();
  (void)saveHWID(id, productName);
  return id;
}

Status RemoveHWIDKey(const std::string& productName) {
  if (::unlink(keyFile(productName).c_str()) != 0 && errno != ENOENT) {
    return Error(fmt::format("remove {}: {}", keyFile(productName), ErrnoText(errno)));
  }
  ::rmdir(keyDir(productName).c_str());  // only when empty
  return OK();
}

}  // namespace tavrio::system
