// The client side of a WebSocket (RFC 6455) carrying a byte stream: the
// opening handshake, masked frames out and the server's frames in. No
// extensions and no sub-protocol are offered, so none may be answered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tavrio::proxycore::wire {

// The opening handshake's request and the key it carries.
struct WebSocketUpgrade {
  std::string request;  // the whole HTTP/1.1 request, ending with an empty line
  std::string key;      // the Sec-WebSocket-Key sent (16 random bytes, base64)
};

// Builds the upgrade request for `path` (an origin-form target starting with
// "/") with `host` as the Host header and `headers` added in order. Fails for
// texts that would break the request (line breaks, a path with spaces).
[[nodiscard]] Result<WebSocketUpgrade> BuildWebSocketUpgrade(
    const std::string& host, const std::string& path,
    const std::vector<std::pair<std::string, std::string>>& headers = {});

// The Sec-WebSocket-Accept value a server must answer `key` with.
std::string WebSocketAccept(const std::string& key);

// Reads the server's handshake response as it arrives.
class WebSocketHandshakeReader {
 public:
  explicit WebSocketHandshakeReader(std::string key) : key_(std::move(key)) {}
  // Takes bytes up to the end of the response header and returns how many;
  // once Done() the rest of `in` is the first frame data. Fails when the
  // answer is not a 101 with "Upgrade: websocket", "Connection: Upgrade" and
  // the right Sec-WebSocket-Accept, when it names an extension or
  // sub-protocol, or when the header passes kMaxHeader bytes.
  [[nodiscard]] Result<size_t> Feed(std::span<const uint8_t> in);
  [[nodiscard]] bool Done() const { return done_; }

  static constexpr size_t kMaxHeader = 16 * 1024;

 private:
  [[nodiscard]] Status check() const;
  std::string key_;
  std::string header_;
  bool done_ = false;
};

enum class WebSocketOpcode : uint8_t {
  Continuation = 0,
  Text = 1,
  Binary = 2,
  Close = 8,
  Ping = 9,
  Pong = 10
};

// One client frame, final, masked with a fresh random key. Control frames
// (close, ping, pong) must carry at most 125 bytes.
[[nodiscard]] Result<std::vector<uint8_t>> EncodeWebSocketFrame(WebSocketOpcode op,
                                                                std::span<const uint8_t> payload);
// A close frame with a status code (1000: normal closure).
[[nodiscard]] std::vector<uint8_t> EncodeWebSocketClose(uint16_t code);

// What the server's frames amount to.
struct WebSocketEvent {
  enum class Kind { Data, Ping, Close };
  Kind kind = Kind::Data;
  std::vector<uint8_t> payload;  // stream bytes (Data) or the ping's payload (answer it with a pong)
  uint16_t closeCode = 1005;     // Close: the code sent, 1005 when none
};

// Cuts the server's frames out of the bytes as they arrive. Data frames
// (binary or text, and their continuations) yield their payload as stream
// bytes; pings yield Ping; pongs are dropped; a close yields Close and ends
// the stream. Refuses masked frames, reserved bits, unknown opcodes,
// fragmented or long control frames, continuations out of place and frames
// longer than the limit; a refusal is final.
class WebSocketFrameReader {
 public:
  explicit WebSocketFrameReader(size_t maxPayload = kDefaultMaxPayload) : maxPayload_(maxPayload) {}
  void Feed(std::span<const uint8_t> in) { buf_.insert(buf_.end(), in.begin(), in.end()); }
  // The next event, nothing until more bytes arrive, or the refusal.
  [[nodiscard]] Result<std::optional<WebSocketEvent>> Next();
  [[nodiscard]] bool Closed() const { return closed_; }

  static constexpr size_t kDefaultMaxPayload = 1 << 20;

 private:
  const size_t maxPayload_;
  std::vector<uint8_t> buf_;
  size_t off_ = 0;
  bool inMessage_ = false;  // a fragmented data message is open
  bool closed_ = false;
  Error failed_;
};

}  // namespace tavrio::proxycore::wire
