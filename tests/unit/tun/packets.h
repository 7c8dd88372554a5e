// Builders and checks for IPv4/IPv6 TCP and UDP packets in offload tests,
// with checksums computed the plain RFC 1071 way (independent of the code
// under test).
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "platform/os_net.h"

namespace tavrio::tun::testpkt {

using Bytes = std::vector<uint8_t>;

// Words are read big-endian, and an odd last byte counts as the high half of a word padded with
// zero. Bytes 45 00 01 give 0x4500 + 0x0100 = 0x4600, and the complement is 0xb9ff. Over data that
// already holds its correct checksum the result is 0, which checksumsValid relies on.
inline uint16_t naiveChecksum(const Bytes& data) {
  uint64_t sum = 0;
  for (size_t i = 0; i < data.size(); i += 2) {
    sum += uint64_t{data[i]} << 8 | (i + 1 < data.size() ? data[i + 1] : 0);
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

// The low four bits of the first byte count 32-bit words, so 0x45 gives 5 * 4 = 20. Any version
// other than 4 is taken as IPv6 with a bare 40-byte header, without extension headers. The packet
// must not be empty.
inline size_t ipHeaderLen(const Bytes& p) { return (p[0] >> 4) == 4 ? size_t{p[0] & 0x0fu} * 4 : 40; }

// The transport checksum a packet should carry (its own field counted as 0).
inline uint16_t transportChecksum(const Bytes& p) {
  const bool v6 = (p[0] >> 4) == 6;
  const size_t ih = ipHeaderLen(p);
  const uint8_t proto = v6 ? p[6] : p[9];
  // The length comes from the buffer and not from the header's length fields, so the buffer must
  // end exactly where the packet ends.
  const size_t l4 = p.size() - ih;
  Bytes sum;
  if (v6) {
    // IPv6 pseudo-header: both addresses (32 bytes), a 32-bit length, three zero bytes and the
    // protocol.
    sum.assign(p.begin() + 8, p.begin() + 40);
    sum.insert(sum.end(), {static_cast<uint8_t>(l4 >> 24), static_cast<uint8_t>(l4 >> 16),
                           static_cast<uint8_t>(l4 >> 8), static_cast<uint8_t>(l4), 0, 0, 0, proto});
  } else {
    // IPv4 pseudo-header: both addresses (8 bytes), a zero, the protocol and a 16-bit length.
    sum.assign(p.begin() + 12, p.begin() + 20);
    sum.insert(sum.end(), {0, proto, static_cast<uint8_t>(l4 >> 8), static_cast<uint8_t>(l4)});
  }
  // Works on a copy, so the checksum field can be zeroed while the caller's packet stays as it is.
  // The field sits at offset 16 for TCP; every other protocol is handled as UDP, at offset 6.
  Bytes body(p.begin() + static_cast<long>(ih), p.end());
  body[proto == 6 ? 16 : 6] = 0;
  body[proto == 6 ? 17 : 7] = 0;
  sum.insert(sum.end(), body.begin(), body.end());
  uint16_t c = naiveChecksum(sum);
  // In UDP a checksum field of 0 means "not computed", so a computed 0 is sent as 0xffff.
  if (proto == 17 && c == 0) c = 0xffff;
  return c;
}

// True when the IPv4 header checksum (if any) and the transport checksum hold.
inline bool checksumsValid(const Bytes& p) {
  const bool v6 = (p[0] >> 4) == 6;
  // The sum covers the stored checksum too, so an intact header gives 0. Only the first 20 bytes
  // are summed, which fits headers without options.
  if (!v6 && naiveChecksum(Bytes(p.begin(), p.begin() + 20)) != 0) return false;
  const size_t ih = ipHeaderLen(p);
  const uint8_t proto = v6 ? p[6] : p[9];
  return get16(p.data() + ih + (proto == 6 ? 16 : 6)) == transportChecksum(p);
}

// Recomputes the IPv4 header and transport checksums.
inline void fixChecksums(Bytes& p) {
  const bool v6 = (p[0] >> 4) == 6;
  if (!v6) {
    // The field is part of the summed range and must be 0 before the sum is taken.
    put16(p.data() + 10, 0);
    put16(p.data() + 10, naiveChecksum(Bytes(p.begin(), p.begin() + 20)));
  }
  const size_t ih = ipHeaderLen(p);
  const uint8_t proto = v6 ? p[6] : p[9];
  put16(p.data() + ih + (proto == 6 ? 16 : 6), transportChecksum(p));
}

struct TCPSpec {
  bool v6 = false;
  uint32_t seq = 1000;
  uint32_t ack = 77;
  uint8_t flags = 0x10;  // ACK
  // The id and df fields are used for IPv4 only; the IPv6 branch of tcp() ignores them.
  uint16_t id = 0x1234;
  bool df = true;
  uint16_t window = 512;
  Bytes options;  // a multiple of 4
  uint8_t srcLast = 1;
  uint16_t sport = 40000;
};

inline Bytes tcp(const TCPSpec& s, const Bytes& payload) {
  const size_t ih = s.v6 ? 40 : 20;
  const size_t th = 20 + s.options.size();
  // The vector starts zeroed, so fields not written below, such as the urgent pointer, are 0.
  Bytes p(ih + th + payload.size());
  uint8_t* q = p.data();
  if (s.v6) {
    q[0] = 0x60;
    // The IPv6 length leaves out the 40-byte IP header, while the IPv4 length below includes its
    // header.
    put16(q + 4, static_cast<uint16_t>(th + payload.size()));
    q[6] = 6;
    q[7] = 64;
    inet_pton(AF_INET6, "fd00:1::1", q + 8);
    // Must follow inet_pton, which writes the whole address.
    q[23] = s.srcLast;
    inet_pton(AF_INET6, "fd00:1::2", q + 24);
  } else {
    q[0] = 0x45;
    put16(q + 2, static_cast<uint16_t>(p.size()));
    put16(q + 4, s.id);
    q[6] = s.df ? 0x40 : 0;
    q[8] = 64;
    q[9] = 6;
    inet_pton(AF_INET, "10.9.0.1", q + 12);
    q[15] = s.srcLast;
    inet_pton(AF_INET, "10.9.0.2", q + 16);
  }
  uint8_t* t = q + ih;
  put16(t, s.sport);
  put16(t + 2, 5201);
  put32(t + 4, s.seq);
  put32(t + 8, s.ack);
  // The header length in words goes in the upper four bits: 12 option bytes give th = 32, 32 / 4 =
  // 8, so 0x80. Four bits hold at most 15 words, which limits options to 40 bytes.
  t[12] = static_cast<uint8_t>((th / 4) << 4);
  t[13] = s.flags;
  put16(t + 14, s.window);
  std::copy(s.options.begin(), s.options.end(), t + 20);
  std::copy(payload.begin(), payload.end(), t + th);
  // Comes last because the checksums cover everything written above.
  fixChecksums(p);
  return p;
}

inline Bytes udp(bool v6, const Bytes& payload) {
  const size_t ih = v6 ? 40 : 20;
  Bytes p(ih + 8 + payload.size());
  uint8_t* q = p.data();
  if (v6) {
    q[0] = 0x60;
    put16(q + 4, static_cast<uint16_t>(8 + payload.size()));
    q[6] = 17;
    q[7] = 64;
    inet_pton(AF_INET6, "fd00:1::1", q + 8);
    inet_pton(AF_INET6, "fd00:1::2", q + 24);
  } else {
    q[0] = 0x45;
    put16(q + 2, static_cast<uint16_t>(p.size()));
    q[6] = 0x40;
    q[8] = 64;
    q[9] = 17;
    inet_pton(AF_INET, "10.9.0.1", q + 12);
    inet_pton(AF_INET, "10.9.0.2", q + 16);
  }
  put16(q + ih, 5353);
  put16(q + ih + 2, 9000);
  // The UDP length counts its own 8-byte header.
  put16(q + ih + 4, static_cast<uint16_t>(8 + payload.size()));
  std::copy(payload.begin(), payload.end(), q + ih + 8);
  fixChecksums(p);
  return p;
}

// The standard fixes the output of mt19937, so the same n and seed give the same bytes on every
// platform.
inline Bytes randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

}  // namespace tavrio::tun::testpkt
