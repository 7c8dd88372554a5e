// Any pasted text must decode to a key or to an error, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/vpnkey/vpnkey.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto k = tavrio::vpnkey::Decode(text);
  if (k.ok() && k->APIKey.empty()) __builtin_trap();  // a decoded key always names its request
  (void)tavrio::vpnkey::decompress(text);
  return 0;
}
