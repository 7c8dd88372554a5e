// Receiver indices: random 32-bit values we hand out in our handshake
// messages, mapped back to the peer and to the pending handshake or the
// keypair they name when messages arrive. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

namespace tavrio::device {

class Peer;
class Keypair;

class IndexTable {
 public:
  struct Entry {
    std::shared_ptr<Peer> peer;          // set for handshakes and keypairs
    std::shared_ptr<Keypair> keypair;    // set once the handshake completed
  };

  // A fresh random index not in use, registered for `peer`'s handshake.
  uint32_t NewIndexForHandshake(const std::shared_ptr<Peer>& peer);
  // Moves an index from the handshake to the keypair derived from it.
  void SwapIndexForKeypair(uint32_t index, const std::shared_ptr<Keypair>& keypair);
  void Delete(uint32_t index);
  // Empty entry (null peer) when unknown.
  Entry Lookup(uint32_t index) const;
  size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<uint32_t, Entry> table_;
};

}  // namespace tavrio::device
