/*
 * Puts random prefixes and drawn type values on messages, and sorts received datagrams by length
 * and type value. The type field sits right after the prefix, little-endian on both the writing
 * and reading side. StampType writes at the front of its span, so it must run before a prefix is
 * added or be given the part behind it.
 */
#include "device/obfs/padding.h"

#include <cstring>

namespace tavrio::device::obfs {
namespace {

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Whether the datagram is a `kind` message behind `pad` prefix bytes.
bool matches(std::span<const uint8_t> d, int64_t pad, size_t size, bool exact, const MagicHeader& h) {
  if (pad < 0) return false;
  const auto p = static_cast<uint64_t>(pad);
  // This also guards the type read below: each size in the rule table is at least 16, so four
  // bytes exist at `p`.
  if (exact ? d.size() != p + size : d.size() < p + size) return false;
  return h.Contains(le32(d.data() + p));
}

}  // namespace

Classification DeterminePacketTypeAndPadding(std::span<const uint8_t> datagram, MessageKind expected,
                                             const Headers& headers, const Paddings& paddings) {
  struct Rule {
    MessageKind kind;
    size_t size;
    bool exact;
  };
  static constexpr Rule kRules[] = {
      {MessageKind::Initiation, kInitiationSize, true},
      {MessageKind::Response, kResponseSize, true},
      {MessageKind::CookieReply, kCookieReplySize, true},
      {MessageKind::Transport, kTransportHeaderSize, false},
  };
  for (const Rule& r : kRules) {
    if (expected != MessageKind::None && expected != r.kind) continue;
    // Kinds count from 1 and the arrays from 0, so CookieReply (3) uses index 2, which is S3 and
    // H3.
    const size_t i = static_cast<size_t>(r.kind) - 1;
    if (matches(datagram, paddings[i], r.size, r.exact, headers[i])) {
      return {r.kind, static_cast<size_t>(paddings[i])};
    }
  }
  return {};
}

Result<std::vector<uint8_t>> WithRandomPrefix(std::span<const uint8_t> message, size_t prefix, Random& r) {
  std::vector<uint8_t> out(prefix + message.size());
  if (auto st = r.Fill(std::span(out).first(prefix)); !st) return st.error();
  if (!message.empty()) std::memcpy(out.data() + prefix, message.data(), message.size());
  return out;
}

Status ShiftWithRandomPrefix(std::span<uint8_t> buf, size_t length, size_t prefix, Random& r) {
  // Subtracting avoids a sum that could wrap. With a 100-byte buffer and length 92, a prefix of 8
  // fits and 9 fails.
  if (length > buf.size() || prefix > buf.size() - length) return Error("message does not fit buffer");
  if (prefix == 0) return OK();
  // The ranges may overlap, hence memmove; it must come before the fill, which overwrites the old
  // front.
  std::memmove(buf.data() + prefix, buf.data(), length);
  return r.Fill(buf.first(prefix));
}

Status StampType(std::span<uint8_t> message, const MagicHeader& h, Random& r) {
  if (message.size() < 4) return Error("message too short");
  auto v = h.Generate(r);
  if (!v) return v.error();
  for (int i = 0; i < 4; ++i) message[i] = static_cast<uint8_t>(*v >> (8 * i));
  return OK();
}

}  // namespace tavrio::device::obfs
