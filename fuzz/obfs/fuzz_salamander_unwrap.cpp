// Salamander unwrapping of arbitrary datagrams: never reads or writes
// outside the datagram, and an accepted one yields an inner datagram that
// fits; wrapping the input and unwrapping it gives the input back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "device/obfs/salamander.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrio::device::obfs;
  SalamanderPSK key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 13 + 1);

  std::vector<uint8_t> buf(data, data + size);
  if (auto n = SalamanderDeobfuscatePacket(buf, key)) {
    if (size <= kSalamanderHeaderSize || *n > size - kSalamanderHeaderSize) std::abort();
  }

  if (size > 2076) return 0;
  auto wrapped = SalamanderObfuscatePacket(std::span<const uint8_t>(data, size), key);
  if (!wrapped.ok()) std::abort();
  auto n = SalamanderDeobfuscatePacket(*wrapped, key);
  if (!n || *n != size || (size && std::memcmp(wrapped->data(), data, size) != 0)) std::abort();
  return 0;
}
