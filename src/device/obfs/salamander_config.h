// The device's Salamander settings: key and enabled flag under one
// read-write lock, so every datagram is wrapped or unwrapped with one
// consistent key while configuration may swap it.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "base/error.h"
#include "device/obfs/random.h"
#include "device/obfs/salamander.h"

namespace tavrio::device::obfs {

inline constexpr size_t kSalamanderMaxRun = 64;

class SalamanderConfig {
 public:
  struct Snapshot {
    bool enabled = false;
    SalamanderPSK key{};
    // Unwrap in place; when disabled, returns datagram.size().
    std::optional<size_t> Unwrap(std::span<uint8_t> datagram) const {
      if (!enabled) return datagram.size();
      return SalamanderDeobfuscatePacket(datagram, key);
    }
  };

  // Stores the key; enabled exactly when it is not all zeros.
  void SetKey(const SalamanderPSK& key);
  // (enabled, key), read under the shared lock.
  Snapshot Get() const;

  // Wraps a batch into `arena` (resized as needed) and points `out` at the
  // wrapped datagrams, in order; when disabled, the batch is copied
  // unchanged. The first failure fails the batch.
  //
  // Consecutive datagrams of the same length share one padding length for
  // a run of 1..kSalamanderMaxRun datagrams (the run's length drawn at
  // random), so that a run of equal-size data packets stays one segmented
  // send instead of one system call per datagram. Each padding length is
  // still drawn by the per-datagram rule, and salt and padding bytes stay
  // per datagram.
  [[nodiscard]] Status ObfuscateBuffers(std::span<const std::span<const uint8_t>> batch, std::vector<uint8_t>& arena,
                                        std::vector<std::span<const uint8_t>>& out,
                                        Random& r = SystemRandom()) const;

 private:
  mutable std::shared_mutex mu_;
  Snapshot s_;
};

}  // namespace tavrio::device::obfs
