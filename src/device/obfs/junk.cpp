/*
 * Builds the datagrams sent for one initiation: template packets, then random junk, then the
 * initiation itself behind its random prefix. Every random byte and length comes from the Random
 * passed in, and the first error ends the build, so the caller gets a whole batch or none.
 */
#include "device/obfs/junk.h"

#include "device/obfs/limits.h"
#include "device/obfs/padding.h"
#include "device/obfs/salamander.h"

namespace tavrio::device::obfs {

Status CheckJunk(const Junk& j) {
  if (j.jmin < 0 || j.jmax < 0 || j.jc < 0) return Error("junk sizes must not be negative");
  if (j.jmin > j.jmax) return Error("jmin must not exceed jmax");
  // The cast is sound because negative values were refused above.
  if (static_cast<uint64_t>(j.jmax) > kMaxUDPPayload - kSalamanderMaxOverhead) return Error("jmax too large");
  return OK();
}

Status AppendJunk(std::vector<std::vector<uint8_t>>& batch, const Junk& j, Random& r) {
  // Returns before CheckJunk, so with no junk to send the sizes are not examined here.
  if (j.jc <= 0) return OK();
  if (auto st = CheckJunk(j); !st) return st;
  for (int64_t i = 0; i < j.jc; ++i) {
    // With jmin 0 a draw may give an empty datagram. An error leaves the datagrams already
    // appended in batch.
    auto len = UniformInRange(r, static_cast<uint64_t>(j.jmin), static_cast<uint64_t>(j.jmax));
    if (!len) return len.error();
    std::vector<uint8_t> d(*len);
    if (auto st = r.Fill(d); !st) return st;
    batch.push_back(std::move(d));
  }
  return OK();
}

Result<std::vector<std::vector<uint8_t>>> BuildInitiationBatch(std::span<const uint8_t> initiation,
                                                               const IPackets& ipackets, const Junk& junk,
                                                               int64_t s1, Random& r) {
  std::vector<std::vector<uint8_t>> batch;
  batch.reserve(ipackets.size() + static_cast<size_t>(junk.jc > 0 ? junk.jc : 0) + 1);
  for (const auto& chain : ipackets) {
    if (!chain) continue;
    auto d = chain->Generate(r);
    if (!d) return d.error();
    batch.push_back(std::move(*d));
  }
  if (auto st = AppendJunk(batch, junk, r); !st) return st.error();
  // A negative s1 counts as no prefix.
  auto msg = WithRandomPrefix(initiation, s1 > 0 ? static_cast<size_t>(s1) : 0, r);
  if (!msg) return msg.error();
  batch.push_back(std::move(*msg));
  return batch;
}

}  // namespace tavrio::device::obfs
