/*
 * Supplies the device identifier: reads the stored one or, failing that, makes a random UUID and
 * tries to store it. The load, save and remove functions pass through to the platform's store,
 * keyed by product name.
 */
#include "core/system/hwid.h"

#include <sodium.h>

#include "platform/device_id_store.h"

namespace tavrio::system {

bool isNotFound(const Error& err) { return err.Find<platform::DeviceIdNotFound>() != nullptr; }

std::string NewUUID() {
  unsigned char b[16];
  randombytes_buf(b, sizeof b);  // the system's secure random source
  // Sets the version digit to 4: 0xA7 becomes 0x47.
  b[6] = (b[6] & 0x0F) | 0x40;
  // Sets the top two bits to the variant 10: 0xE5 becomes 0xA5, so this digit is 8, 9, a or b.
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

Result<std::string> loadHWID(const std::string& productName) { return platform::LoadDeviceId(productName); }

Status saveHWID(const std::string& id, const std::string& productName) {
  // The two strings swap places here; a mix-up would still compile.
  return platform::SaveDeviceId(productName, id);
}

std::string GenerateHWID(const std::string& productName) {
  if (auto id = loadHWID(productName); id && !id->empty()) return *id;
  std::string id = NewUUID();
  (void)saveHWID(id, productName);
  return id;
}

Status RemoveHWIDKey(const std::string& productName) { return platform::RemoveDeviceIdKey(productName); }

}  // namespace tavrio::system
