// Classification of received datagrams under arbitrary header ranges and
// prefix lengths (taken from the input's first bytes): the reported prefix
// always leaves a whole message of the reported kind inside the datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "device/obfs/padding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrio::device::obfs;
  constexpr size_t kParams = 4 * 8 + 4 * 2;
  if (size < kParams) return 0;
  Headers h;
  for (size_t i = 0; i < 4; ++i) {
    uint32_t a, b;
    std::memcpy(&a, data + 8 * i, 4);
    std::memcpy(&b, data + 8 * i + 4, 4);
    h[i] = a <= b ? MagicHeader{a, b} : MagicHeader{b, a};
  }
  Paddings p;
  for (size_t i = 0; i < 4; ++i) p[i] = static_cast<int64_t>(data[32 + 2 * i] | data[33 + 2 * i] << 8) - 100;
  const std::span<const uint8_t> d(data + kParams, size - kParams);
  const auto c = DeterminePacketTypeAndPadding(d, MessageKind::None, h, p);
  static constexpr size_t kMin[5] = {0, kInitiationSize, kResponseSize, kCookieReplySize, kTransportHeaderSize};
  const auto k = static_cast<size_t>(c.kind);
  if (k > 4) std::abort();
  if (k == 0 && c.prefix != 0) std::abort();
  if (k != 0 && c.prefix + kMin[k] > d.size()) std::abort();
  return 0;
}
