// The device's Salamander settings: key and enabled flag under one
// read-write lock, so every datagram is wrapped or unwrapped with one
// consistent key while configuration may swap it.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <span>
#include <vector>

#include "base/error.h"
#include "device/obfs/random.h"
#include "device/obfs/salamander.h"

namespace tavrio::device::obfs {

class SalamanderConfig {
 public:
  struct Snapshot {
    bool enabled = false;
    SalamanderPSK key{};
  };

  // Stores the key; enabled exactly when it is not all zeros.
  void SetKey(const SalamanderPSK& key);
  // (enabled, key), read under the shared lock.
  Snapshot Get() const;

  // Wrap a batch into a new batch; when disabled, the batch is copied
  // unchanged. The first failure fails the batch.
  [[nodiscard]] Result<std::vector<std::vector<uint8_t>>> ObfuscateBuffers(
      std::span<const std::span<const uint8_t>> batch, Random& r = SystemRandom()) const;
  // Unwrap in place; when disabled, returns datagram.size().
  std::optional<size_t> DeobfuscatePacket(std::span<uint8_t> datagram) const;

 private:
  mutable std::shared_mutex mu_;
  Snapshot s_;
};

}  // namespace tavrio::device::obfs
