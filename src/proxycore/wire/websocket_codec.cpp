/*
 * Performs the client's half of a WebSocket connection on byte buffers, leaving all socket work to
 * the caller. The key from the upgrade request goes into the handshake reader, which checks the
 * server's answer against it. Bytes that reader does not take belong to the frame reader, which is
 * fed and then asked for events until it has none. Both readers buffer partial input, so data may
 * be split at any point.
 */
#include "proxycore/wire/websocket_codec.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "base/strings.h"

namespace tavrio::proxycore::wire {

namespace {

constexpr const char* kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Every 3 input bytes, or part of them, become 4 characters: 16 bytes give 24 and 20 give 28.
// EVP_EncodeBlock also writes a terminating zero, which falls on the string's own terminator.
std::string base64(const uint8_t* data, size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

bool hasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Whether a comma-separated header value holds `token` (letter case ignored).
bool hasToken(const std::string& value, const std::string& token) {
  // Each item is trimmed and lowered before comparison, so "keep-alive, Upgrade" holds "upgrade".
  // `token` itself must be passed in lower case.
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    std::string item = lower(strings::TrimSpace(std::string_view(value).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (item == token) return true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

}  // namespace

Result<WebSocketUpgrade> BuildWebSocketUpgrade(
    const std::string& host, const std::string& path,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  // A line break in the host would end the Host line early and turn the remainder into a header of
  // its own.
  if (host.empty() || hasLineBreak(host)) return Error("websocket: malformed Host");
  if (path.empty() || path.front() != '/' || path.find_first_of(" \r\n\t") != std::string::npos) {
    return Error(fmt::format("websocket: malformed path {}", path));
  }
  std::array<uint8_t, 16> nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) return Error("websocket: no random key");
  WebSocketUpgrade u;
  u.key = base64(nonce.data(), nonce.size());
  u.request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {}\r\n"
      "Sec-WebSocket-Version: 13\r\n",
      path, host, u.key);
  for (const auto& [name, value] : headers) {
    // The name is written directly before ": ", so a colon inside it would move the point where
    // the server splits name from value.
    if (name.empty() || hasLineBreak(name) || hasLineBreak(value) || name.find(':') != std::string::npos) {
      return Error("websocket: malformed header");
    }
    u.request.append(name).append(": ").append(value).append("\r\n");
  }
  u.request += "\r\n";
  return u;
}

// The hash runs over the base64 text of the key, not over the 16 bytes it encodes. SHA-1 gives 20
// bytes, hence an answer of 28 characters.
std::string WebSocketAccept(const std::string& key) {
  const std::string in = key + kAcceptGUID;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha1(), nullptr);
  return base64(digest, len);
}

Result<size_t> WebSocketHandshakeReader::Feed(std::span<const uint8_t> in) {
  if (done_) return size_t{0};
  // Only the bytes up to the blank line belong to the header; the search
  // starts a little before the new bytes in case the marker straddles them.
  const size_t before = header_.size();
  // Lets the buffer grow to one byte past kMaxHeader, which is how the check below notices an
  // overlong header. With 16380 bytes held, at most 5 more are taken. The inner min keeps the
  // unsigned subtraction from wrapping.
  const size_t take = std::min(in.size(), kMaxHeader + 1 - std::min(before, kMaxHeader + 1));
  header_.append(reinterpret_cast<const char*>(in.data()), take);
  // The marker is four bytes long, so at most three of them can have come with earlier calls.
  const size_t end = header_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
  if (end == std::string::npos) {
    if (header_.size() > kMaxHeader) return Error("websocket: handshake response header too long");
    return take;
  }
  // Counts only bytes from this call: with 100 held before and the marker at 98, the header ends
  // at 102 and 2 bytes were used. The result is positive because a marker lying wholly in the old
  // bytes would have been found earlier.
  const size_t used = end + 4 - before;
  // Cuts off frame data that was appended along with the end of the header.
  header_.resize(end + 4);
  done_ = true;
  if (auto st = check(); !st) return st.error();
  return used;
}

// Runs once the blank line is in header_, so each search for a line end below succeeds.
Status WebSocketHandshakeReader::check() const {
  const size_t eol = header_.find("\r\n");
  const std::string status = header_.substr(0, eol);
  // "HTTP/1.1 101 Switching Protocols"
  const bool is101 = status.rfind("HTTP/1.", 0) == 0 && status.size() >= 12 &&
                     status.compare(8, 4, " 101") == 0 && (status.size() == 12 || status[12] == ' ');
  if (!is101) {
    // The status line is the server's text, so only its first 200 bytes go into the error.
    return Error(fmt::format("websocket: upgrade refused: {}", status.substr(0, 200)));
  }
  bool upgrade = false, connection = false, accept = false;
  const std::string want = WebSocketAccept(key_);
  size_t pos = eol + 2;
  while (pos < header_.size()) {
    const size_t next = header_.find("\r\n", pos);
    const std::string line = header_.substr(pos, next - pos);
    pos = next + 2;
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return Error("websocket: malformed handshake header");
    const std::string name = lower(line.substr(0, colon));
    const std::string value(strings::TrimSpace(std::string_view(line).substr(colon + 1)));
    if (name == "upgrade") upgrade = lower(value) == "websocket";
    if (name == "connection") connection = hasToken(value, "upgrade");
    // Base64 distinguishes letter case, so unlike the two values above this one is compared
    // exactly.
    if (name == "sec-websocket-accept") accept = value == want;
    if (name == "sec-websocket-extensions" || name == "sec-websocket-protocol") {
      return Error(fmt::format("websocket: server chose {} that was not offered", name));
    }
  }
  if (!upgrade) return Error("websocket: handshake without Upgrade: websocket");
  if (!connection) return Error("websocket: handshake without Connection: Upgrade");
  if (!accept) return Error("websocket: wrong Sec-WebSocket-Accept");
  return OK();
}

Result<std::vector<uint8_t>> EncodeWebSocketFrame(WebSocketOpcode op, std::span<const uint8_t> payload) {
  const bool control = static_cast<uint8_t>(op) >= 8;
  if (control && payload.size() > 125) return Error("websocket: control frame over 125 bytes");
  std::vector<uint8_t> out;
  // 14 is the largest frame header: 2 bytes, 8 of extended length and 4 of mask.
  out.reserve(payload.size() + 14);
  out.push_back(static_cast<uint8_t>(0x80 | static_cast<uint8_t>(op)));
  const uint64_t n = payload.size();
  // Picks the shortest length form, as the protocol requires: 125 fits in the second byte, 126 to
  // 65535 take two more bytes and 65536 upwards takes eight. The 0x80 added in each branch is the
  // mask bit.
  if (n < 126) {
    out.push_back(static_cast<uint8_t>(0x80 | n));
  } else if (n <= 0xffff) {
    out.push_back(0x80 | 126);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(n >> shift));
  }
  uint8_t mask[4];
  if (RAND_bytes(mask, sizeof mask) != 1) return Error("websocket: no random mask");
  out.insert(out.end(), mask, mask + 4);
  const size_t start = out.size();
  out.resize(start + payload.size());
  // The four mask bytes repeat over the payload, starting with the first one in every frame.
  for (size_t i = 0; i < payload.size(); ++i) out[start + i] = payload[i] ^ mask[i & 3];
  return out;
}

std::vector<uint8_t> EncodeWebSocketClose(uint16_t code) {
  const uint8_t body[2] = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)};
  auto frame = EncodeWebSocketFrame(WebSocketOpcode::Close, body);
  // Two bytes are within the control frame limit, so the result is empty only when no random mask
  // could be drawn.
  return frame ? std::move(*frame) : std::vector<uint8_t>{};
}

// Parses from off_ and consumes nothing until a whole frame is buffered; each early break leaves
// the bytes for a later call. One call returns at most one event, so call it repeatedly after
// feeding until it yields nothing.
Result<std::optional<WebSocketEvent>> WebSocketFrameReader::Next() {
  if (failed_) return failed_;
  // Stores the error so that later calls return the same one instead of parsing on from a broken
  // position.
  auto fail = [&](std::string what) -> Error {
    failed_ = Error("websocket: " + std::move(what));
    return failed_;
  };
  // Once a close frame has been read, anything buffered behind it is ignored.
  while (!closed_) {
    const size_t have = buf_.size() - off_;
    if (have < 2) break;
    const uint8_t* p = buf_.data() + off_;
    const bool fin = p[0] & 0x80;
    if (p[0] & 0x70) return fail("reserved bits set without an extension");
    const uint8_t op = p[0] & 0x0f;
    if (p[1] & 0x80) return fail("masked frame from the server");
    uint64_t len = p[1] & 0x7f;
    size_t head = 2;
    // 126 and 127 are markers, not lengths: the real length follows in 2 or 8 big-endian bytes,
    // and `head` grows to 4 or 10.
    if (len == 126) {
      if (have < 4) break;
      len = static_cast<uint64_t>(p[2]) << 8 | p[3];
      head = 4;
    } else if (len == 127) {
      if (have < 10) break;
      len = 0;
      for (int i = 0; i < 8; ++i) len = len << 8 | p[2 + i];
      head = 10;
    }
    const bool control = op >= 8;
    if (control && (!fin || len > 125)) return fail("fragmented or long control frame");
    // Checked before waiting for the payload, so an oversized frame is refused from its header
    // alone and never collected in the buffer.
    if (len > maxPayload_) return fail(fmt::format("frame of {} bytes (at most {})", len, maxPayload_));
    if (have < head + len) break;
    // The copy must come before the erase below, since `p` points into buf_.
    std::vector<uint8_t> payload(p + head, p + head + len);
    off_ += head + len;
    // Erasing only when more than half is consumed avoids moving the remaining bytes after every
    // small frame.
    if (off_ > buf_.size() / 2) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(off_));
      off_ = 0;
    }
    switch (static_cast<WebSocketOpcode>(op)) {
      case WebSocketOpcode::Continuation:
        if (!inMessage_) return fail("continuation without a message");
        // Stays set until a frame with the final bit arrives. Control frames leave it alone, so a
        // ping may come between two fragments.
        inMessage_ = !fin;
        return std::optional<WebSocketEvent>(WebSocketEvent{WebSocketEvent::Kind::Data, std::move(payload)});
      case WebSocketOpcode::Text:
      case WebSocketOpcode::Binary:
        if (inMessage_) return fail("new message inside a fragmented one");
        inMessage_ = !fin;
        return std::optional<WebSocketEvent>(WebSocketEvent{WebSocketEvent::Kind::Data, std::move(payload)});
      case WebSocketOpcode::Ping:
        return std::optional<WebSocketEvent>(WebSocketEvent{WebSocketEvent::Kind::Ping, std::move(payload)});
      case WebSocketOpcode::Pong:
        // Continues the outer loop, so a pong does not hide a complete frame waiting behind it.
        continue;
      case WebSocketOpcode::Close: {
        if (payload.size() == 1) return fail("close frame with a one-byte body");
        WebSocketEvent ev{WebSocketEvent::Kind::Close, {}};
        // The code is big-endian: 0x03 0xe8 is 1000. Any reason text after it is dropped.
        if (payload.size() >= 2) ev.closeCode = static_cast<uint16_t>(payload[0] << 8 | payload[1]);
        closed_ = true;
        return std::optional<WebSocketEvent>(std::move(ev));
      }
      default:
        return fail(fmt::format("unknown opcode {}", op));
    }
  }
  return std::optional<WebSocketEvent>();
}

}  // namespace tavrio::proxycore::wire
