#include "device/indextable.h"

#include <mutex>

#include "crypto/x25519.h"

namespace tavrio::device {

uint32_t IndexTable::NewIndexForHandshake(const std::shared_ptr<Peer>& peer) {
  for (;;) {
    uint32_t index = 0;
    crypto::RandomBytes(&index, sizeof index);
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
