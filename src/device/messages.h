// Wire messages of the protocol, their sizes and field offsets. All
// integers are little-endian; the first four bytes of every message are the
// type field, which carries a value drawn from the configured magic-header
// range of its kind (the plain protocol numbers 1..4 by default).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tavrio::device {

inline constexpr uint32_t kMessageInitiationType = 1;
inline constexpr uint32_t kMessageResponseType = 2;
inline constexpr uint32_t kMessageCookieReplyType = 3;
inline constexpr uint32_t kMessageTransportType = 4;

inline constexpr size_t kMessageInitiationSize = 148;
inline constexpr size_t kMessageResponseSize = 92;
inline constexpr size_t kMessageCookieReplySize = 64;
inline constexpr size_t kMessageTransportHeaderSize = 16;
inline constexpr size_t kMessageTransportSize = 32;  // header + tag: a keepalive
inline constexpr size_t kMessageKeepaliveSize = kMessageTransportSize;
inline constexpr size_t kMinMessageSize = kMessageKeepaliveSize;

inline constexpr size_t kMessageTransportOffsetReceiver = 4;
inline constexpr size_t kMessageTransportOffsetCounter = 8;
inline constexpr size_t kMessageTransportOffsetContent = 16;

// Every message buffer; received datagrams are read into buffers this big.
inline constexpr size_t kMaxMessageSize = 2076;
inline constexpr int kMaxContentSize = 1984;  // the MTU cap
inline constexpr size_t kPaddingMultiple = 16;

struct MessageInitiation {
  uint32_t type = kMessageInitiationType;
  uint32_t sender = 0;
  std::array<uint8_t, 32> ephemeral{};
  std::array<uint8_t, 32 + 16> staticKey{};
  std::array<uint8_t, 12 + 16> timestamp{};
  std::array<uint8_t, 16> mac1{};
  std::array<uint8_t, 16> mac2{};

  void Marshal(uint8_t out[kMessageInitiationSize]) const;
  static MessageInitiation Unmarshal(const uint8_t in[kMessageInitiationSize]);
};

struct MessageResponse {
  uint32_t type = kMessageResponseType;
  uint32_t sender = 0;
  uint32_t receiver = 0;
  std::array<uint8_t, 32> ephemeral{};
  std::array<uint8_t, 16> empty{};
  std::array<uint8_t, 16> mac1{};
  std::array<uint8_t, 16> mac2{};

  void Marshal(uint8_t out[kMessageResponseSize]) const;
  static MessageResponse Unmarshal(const uint8_t in[kMessageResponseSize]);
};

struct MessageCookieReply {
  uint32_t type = kMessageCookieReplyType;
  uint32_t receiver = 0;
  std::array<uint8_t, 24> nonce{};
  std::array<uint8_t, 32> cookie{};  // 16-byte cookie + tag

  void Marshal(uint8_t out[kMessageCookieReplySize]) const;
  static MessageCookieReply Unmarshal(const uint8_t in[kMessageCookieReplySize]);
};

inline void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t GetLE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void PutLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t GetLE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace tavrio::device
