/*
 * Builds VLESS request headers, reads past the response header and converts UDP payloads to and
 * from their length-prefixed form. Both request encoders share one fixed part and differ only in
 * the address they append. The response parser and the deframer keep their position between calls,
 * so each stream needs its own instance, fed in arrival order.
 */
#include "proxycore/wire/vless_codec.h"

#include <fmt/format.h>

#include "conf/ipcidr.h"

namespace tavrio::proxycore::wire {

namespace {

// Writes everything up to the port; the caller must append the address type and address next. The
// reservation covers the longest case, a length byte and a 255-byte domain.
std::vector<uint8_t> header(const std::array<uint8_t, 16>& uuid, VLESSCommand cmd, uint16_t port) {
  std::vector<uint8_t> out;
  out.reserve(1 + 16 + 1 + 1 + 2 + 1 + 256);
  out.push_back(0);
  out.insert(out.end(), uuid.begin(), uuid.end());
  out.push_back(0);
  out.push_back(static_cast<uint8_t>(cmd));
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port));
  return out;
}

}  // namespace

Result<std::vector<uint8_t>> EncodeVLESSRequest(const std::array<uint8_t, 16>& uuid, VLESSCommand cmd,
                                                const std::vector<uint8_t>& ip, uint16_t port) {
  if (ip.size() != 4 && ip.size() != 16) return Error(fmt::format("vless: address of {} bytes", ip.size()));
  auto out = header(uuid, cmd, port);
  out.push_back(ip.size() == 4 ? 1 : 3);
  out.insert(out.end(), ip.begin(), ip.end());
  return out;
}

Result<std::vector<uint8_t>> EncodeVLESSRequest(const std::array<uint8_t, 16>& uuid, VLESSCommand cmd,
                                                const std::string& host, uint16_t port) {
  // An address in text form goes to the other overload, so it is sent as type 1 or 3 and never
  // reaches the domain length check.
  if (auto ip = conf::ParseIP(host)) return EncodeVLESSRequest(uuid, cmd, *ip, port);
  // The length travels in a single byte, so 256 would wrap to 0 in the cast below.
  if (host.empty() || host.size() > 255) {
    return Error(fmt::format("vless: domain of {} bytes (1 to 255 allowed)", host.size()));
  }
  auto out = header(uuid, cmd, port);
  out.push_back(2);
  out.push_back(static_cast<uint8_t>(host.size()));
  out.insert(out.end(), host.begin(), host.end());
  return out;
}

Result<size_t> VLESSResponseParser::Feed(std::span<const uint8_t> in) {
  size_t used = 0;
  while (used < in.size()) {
    switch (state_) {
      case State::Failed:
        return Error("vless: response already refused");
      // Stops without touching the rest of `in`, which the caller must treat as payload starting
      // at the returned offset.
      case State::Done:
        return used;
      case State::Version:
        if (in[used] != 0) {
          state_ = State::Failed;
          return Error(fmt::format("vless: unexpected response version {}", in[used]));
        }
        ++used;
        state_ = State::AddonsLength;
        break;
      case State::AddonsLength:
        addonsLeft_ = in[used++];
        // A length of 0 ends the header here, because no addon byte will arrive to trigger the
        // change to Done.
        state_ = addonsLeft_ ? State::Addons : State::Done;
        break;
      case State::Addons: {
        // Takes what this piece holds and leaves the rest for later calls: with 10 bytes due and 4
        // present, 6 remain in addonsLeft_.
        const size_t n = std::min(addonsLeft_, in.size() - used);
        used += n;
        addonsLeft_ -= n;
        if (addonsLeft_ == 0) state_ = State::Done;
        break;
      }
    }
  }
  // Reached with empty input, which skips the loop; a failed parser must report its failure then
  // too.
  if (state_ == State::Failed) return Error("vless: response already refused");
  return used;
}

Result<std::vector<uint8_t>> FrameVLESSUDP(std::span<const uint8_t> payload) {
  if (payload.size() > kMaxUDPPayload) {
    return Error(fmt::format("vless: UDP payload of {} bytes (at most {})", payload.size(), kMaxUDPPayload));
  }
  std::vector<uint8_t> out;
  out.reserve(2 + payload.size());
  out.push_back(static_cast<uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<uint8_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<std::vector<uint8_t>> VLESSUDPDeframer::Next() {
  if (Pending() < 2) return std::nullopt;
  // Big-endian: bytes 0x01 0x02 give 258, so 260 bytes must be pending before anything is
  // consumed.
  const size_t len = static_cast<size_t>(buf_[off_]) << 8 | buf_[off_ + 1];
  if (Pending() < 2 + len) return std::nullopt;
  std::vector<uint8_t> out(buf_.begin() + off_ + 2, buf_.begin() + off_ + 2 + len);
  off_ += 2 + len;
  // Drop consumed bytes once they outweigh what is left, so the buffer
  // neither grows without end nor moves on every payload.
  if (off_ > buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + off_);
    off_ = 0;
  }
  return out;
}

}  // namespace tavrio::proxycore::wire
