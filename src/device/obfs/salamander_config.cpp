/*
 * Holds the current key with its on/off flag and wraps whole batches into one caller-supplied
 * arena. A batch works from a single snapshot, so a key change during it affects only later
 * batches. The first pass picks paddings and adds up sizes; the second writes the datagrams and
 * records their spans.
 */
#include "device/obfs/salamander_config.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace tavrio::device::obfs {
namespace {

// Reused by later calls on the same thread, which saves an allocation per batch.
std::vector<size_t>& paddingScratch() {
  thread_local std::vector<size_t> v;
  return v;
}

}  // namespace

void SalamanderConfig::SetKey(const SalamanderPSK& key) {
  const bool enabled = std::any_of(key.begin(), key.end(), [](uint8_t b) { return b != 0; });
  // Key and flag change under one exclusive lock, so Get cannot return a mix of old and new.
  std::unique_lock lock(mu_);
  s_.key = key;
  s_.enabled = enabled;
}

SalamanderConfig::Snapshot SalamanderConfig::Get() const {
  std::shared_lock lock(mu_);
  return s_;
}

Status SalamanderConfig::ObfuscateBuffers(std::span<const std::span<const uint8_t>> batch, std::vector<uint8_t>& arena,
                                          std::vector<std::span<const uint8_t>>& out, Random& r) const {
  const Snapshot s = Get();
  out.clear();
  // Sizes first, so the arena is sized once and the spans stay valid.
  std::vector<size_t>& paddings = paddingScratch();
  paddings.assign(batch.size(), 0);
  size_t total = 0;
  size_t runLen = SIZE_MAX, runLeft = 0, runPadding = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    const size_t len = batch[i].size();
    if (s.enabled) {
      // Neighbours of equal length share one padding, and so one output size, for a run of random
      // length; a new length ends the run early. The starting values force a draw for the first
      // datagram.
      if (len != runLen || runLeft == 0) {
        runLen = len;
        runPadding = SalamanderPaddingFor(len, r);
        runLeft = 1 + SalamanderRandomBelow(static_cast<uint16_t>(kSalamanderMaxRun), r);
      }
      --runLeft;
      paddings[i] = runPadding;
      total += len + runPadding + kSalamanderHeaderSize;
    } else {
      total += len;
    }
  }
  // The arena only grows. The spans in `out` point into it and hold until it is next resized or
  // rewritten.
  if (arena.size() < total) arena.resize(total);
  size_t at = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    const auto& d = batch[i];
    if (!s.enabled) {
      if (!d.empty()) std::memcpy(arena.data() + at, d.data(), d.size());
      out.emplace_back(arena.data() + at, d.size());
      at += d.size();
      continue;
    }
    const size_t n = d.size() + paddings[i] + kSalamanderHeaderSize;
    std::span<uint8_t> dst(arena.data() + at, n);
    if (auto st = SalamanderObfuscateInto(d, paddings[i], dst, s.key, r); !st) {
      // Drops the spans already recorded, so a failed batch yields no datagrams.
      out.clear();
      return st.error();
    }
    out.emplace_back(dst.data(), n);
    at += n;
  }
  return OK();
}

}  // namespace tavrio::device::obfs
