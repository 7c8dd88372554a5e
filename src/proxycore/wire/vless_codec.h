// The VLESS wire format (version 0, no addons sent, no flow).
//
// Request, client to server, followed directly by the first payload:
//   version 0 | UUID (16) | addons length 0 | command (1 TCP, 2 UDP) |
//   port (2, big-endian) | address type (1 IPv4, 2 domain, 3 IPv6) | address
// where a domain is one length byte and 1..255 bytes of name.
// Response, server to client, before its payload:
//   version 0 | addons length N | N bytes of addons (skipped)
// UDP payloads in both directions are framed with a 2-byte big-endian length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavrio::proxycore::wire {

enum class VLESSCommand : uint8_t { TCP = 1, UDP = 2 };

// Encodes a request header. `host` is a domain, or an IPv4 or IPv6 address in
// text form (sent with its address type, not as a domain). Fails for an
// empty or over-long domain.
[[nodiscard]] Result<std::vector<uint8_t>> EncodeVLESSRequest(const std::array<uint8_t, 16>& uuid,
                                                              VLESSCommand cmd, const std::string& host,
                                                              uint16_t port);
// The same with a 4- or 16-byte address.
[[nodiscard]] Result<std::vector<uint8_t>> EncodeVLESSRequest(const std::array<uint8_t, 16>& uuid,
                                                              VLESSCommand cmd,
                                                              const std::vector<uint8_t>& ip, uint16_t port);

// Reads the response header as its bytes arrive, in pieces of any size.
class VLESSResponseParser {
 public:
  // Consumes header bytes from the front of `in` and returns how many it took;
  // once Done() the remaining bytes of `in` are payload. Fails (and stays
  // failed) when the version is not 0.
  [[nodiscard]] Result<size_t> Feed(std::span<const uint8_t> in);
  [[nodiscard]] bool Done() const { return state_ == State::Done; }

 private:
  enum class State { Version, AddonsLength, Addons, Done, Failed };
  State state_ = State::Version;
  size_t addonsLeft_ = 0;
};

inline constexpr size_t kMaxUDPPayload = 65535;

// A UDP payload with its length prefix. Fails above kMaxUDPPayload bytes.
[[nodiscard]] Result<std::vector<uint8_t>> FrameVLESSUDP(std::span<const uint8_t> payload);

// Cuts length-prefixed UDP payloads out of a byte stream arriving in pieces.
class VLESSUDPDeframer {
 public:
  void Feed(std::span<const uint8_t> in) { buf_.insert(buf_.end(), in.begin(), in.end()); }
  // The next complete payload, or nothing until more bytes arrive.
  [[nodiscard]] std::optional<std::vector<uint8_t>> Next();
  // Bytes held that do not yet make a whole payload.
  [[nodiscard]] size_t Pending() const { return buf_.size() - off_; }

 private:
  std::vector<uint8_t> buf_;
  size_t off_ = 0;
};

}  // namespace tavrio::proxycore::wire
