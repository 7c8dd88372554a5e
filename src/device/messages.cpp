/*
 * Converts the three handshake messages between structs and their fixed wire layouts. Integers go
 * through the little-endian helpers; the byte arrays then follow back to back through Put and Get,
 * which return the position after each array, so the order of calls is the layout. Marshal and
 * Unmarshal of one message must keep the same order. Neither checks the type value or a length:
 * the caller supplies the full message size.
 */
#include "device/messages.h"

namespace tavrio::device {
namespace {
// N comes from the array's type, so resizing a struct field shifts the fields written after it.
template <size_t N>
uint8_t* Put(uint8_t* p, const std::array<uint8_t, N>& a) {
  std::memcpy(p, a.data(), N);
  return p + N;
}
template <size_t N>
const uint8_t* Get(const uint8_t* p, std::array<uint8_t, N>& a) {
  std::memcpy(a.data(), p, N);
  return p + N;
}
}  // namespace

void MessageInitiation::Marshal(uint8_t out[kMessageInitiationSize]) const {
  PutLE32(out, type);
  PutLE32(out + 4, sender);
  uint8_t* p = Put(out + 8, ephemeral);
  p = Put(p, staticKey);
  p = Put(p, timestamp);
  p = Put(p, mac1);
  Put(p, mac2);
}

MessageInitiation MessageInitiation::Unmarshal(const uint8_t in[kMessageInitiationSize]) {
  MessageInitiation m;
  m.type = GetLE32(in);
  m.sender = GetLE32(in + 4);
  const uint8_t* p = Get(in + 8, m.ephemeral);
  p = Get(p, m.staticKey);
  p = Get(p, m.timestamp);
  p = Get(p, m.mac1);
  Get(p, m.mac2);
  return m;
}

void MessageResponse::Marshal(uint8_t out[kMessageResponseSize]) const {
  PutLE32(out, type);
  PutLE32(out + 4, sender);
  PutLE32(out + 8, receiver);
  // The 12 bytes of integers and 32 + 16 + 16 + 16 bytes of arrays fill the 92 exactly.
  uint8_t* p = Put(out + 12, ephemeral);
  p = Put(p, empty);
  p = Put(p, mac1);
  Put(p, mac2);
}

MessageResponse MessageResponse::Unmarshal(const uint8_t in[kMessageResponseSize]) {
  MessageResponse m;
  m.type = GetLE32(in);
  m.sender = GetLE32(in + 4);
  m.receiver = GetLE32(in + 8);
  const uint8_t* p = Get(in + 12, m.ephemeral);
  p = Get(p, m.empty);
  p = Get(p, m.mac1);
  Get(p, m.mac2);
  return m;
}

void MessageCookieReply::Marshal(uint8_t out[kMessageCookieReplySize]) const {
  PutLE32(out, type);
  PutLE32(out + 4, receiver);
  uint8_t* p = Put(out + 8, nonce);
  Put(p, cookie);
}

MessageCookieReply MessageCookieReply::Unmarshal(const uint8_t in[kMessageCookieReplySize]) {
  MessageCookieReply m;
  m.type = GetLE32(in);
  m.receiver = GetLE32(in + 4);
  const uint8_t* p = Get(in + 8, m.nonce);
  Get(p, m.cookie);
  return m;
}

}  // namespace tavrio::device
