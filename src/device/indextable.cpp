#include "device/indextable.h"

#include <cstring>
#include <mutex>

#include "device/obfs/random.h"

namespace tavrio::device {

uint32_t IndexTable::NewIndexForHandshake(const std::shared_ptr<Peer>& peer) {
  for (;;) {
    // An index is sent in the clear and keys nothing, so it comes from the
    // per-thread generator, not a system call per handshake. Zero stands
    // for "no index" in the handshake state and is never handed out.
    uint8_t bytes[sizeof(uint32_t)];
    if (!obfs::SystemRandom().Fill(bytes)) continue;  // never fails once running
    uint32_t index = 0;
    std::memcpy(&index, bytes, sizeof index);
    if (index == 0) continue;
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
