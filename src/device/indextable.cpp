#include "device/indextable.h"

#include <cstdint>
#include <limits>
#include <mutex>

#include "device/obfs/random.h"

namespace tavrio::device {

uint32_t IndexTable::NewIndexForHandshake(const std::shared_ptr<Peer>& peer) {
  for (;;) {
    // An index is sent in the clear and keys nothing, so it comes from the
    // per-thread generator, not a system call per handshake. Zero stands
    // for "no index" in the handshake state and is never handed out.
    auto drawn = obfs::UniformInRange(obfs::SystemRandom(), 1, std::numeric_limits<uint32_t>::max());
    if (!drawn) continue;  // never fails once running
    const auto index = static_cast<uint32_t>(*drawn);
    std::unique_lock l(mu_);
    if (table_.count(index)) continue;
    table_[index] = Entry{peer, nullptr};
    return index;
  }
}

void IndexTable::SwapIndexForKeypair(uint32_t index, const std::shared_ptr<Keypair>& keypair) {
  std::unique_lock l(mu_);
  auto it = table_.find(index);
  if (it == table_.end()) return;
  it->second.keypair = keypair;
}

void IndexTable::Delete(uint32_t index) {
  std::unique_lock l(mu_);
  table_.erase(index);
}

IndexTable::Entry IndexTable::Lookup(uint32_t index) const {
  std::shared_lock l(mu_);
  auto it = table_.find(index);
  return it == table_.end() ? Entry{} : it->second;
}

size_t IndexTable::Size() const {
  std::shared_lock l(mu_);
  return table_.size();
}

}  // namespace tavrio::device
