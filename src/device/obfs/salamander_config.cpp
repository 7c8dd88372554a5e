#include "device/obfs/salamander_config.h"

#include <algorithm>
#include <mutex>

namespace tavrio::device::obfs {

void SalamanderConfig::SetKey(const SalamanderPSK& key) {
  const bool enabled = std::any_of(key.begin(), key.end(), [](uint8_t b) { return b != 0; });
  std::unique_lock lock(mu_);
  s_.key = key;
  s_.enabled = enabled;
}

SalamanderConfig::Snapshot SalamanderConfig::Get() const {
  std::shared_lock lock(mu_);
  return s_;
}

Result<std::vector<std::vector<uint8_t>>> SalamanderConfig::ObfuscateBuffers(
    std::span<const std::span<const uint8_t>> batch, Random& r) const {
  const Snapshot s = Get();
  std::vector<std::vector<uint8_t>> out;
  out.reserve(batch.size());
  for (const auto& d : batch) {
    if (!s.enabled) {
      out.emplace_back(d.begin(), d.end());
      continue;
    }
    auto w = SalamanderObfuscatePacket(d, s.key, r);
    if (!w) return w.error();
    out.push_back(std::move(*w));
  }
  return out;
}

std::optional<size_t> SalamanderConfig::DeobfuscatePacket(std::span<uint8_t> datagram) const {
  const Snapshot s = Get();
  if (!s.enabled) return datagram.size();
  return SalamanderDeobfuscatePacket(datagram, s.key);
}

}  // namespace tavrio::device::obfs
