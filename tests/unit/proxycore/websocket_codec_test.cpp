/*
 * Tests the client side of WebSocket in the order a connection uses it: the upgrade request, the
 * server's reply, then frames in both directions. Expected bytes are built or undone by helpers
 * here, so the codec isn't checked against itself. The handshake and frame readers are fed in
 * several piece sizes, since a stream can split data anywhere, and each must give the same result
 * for all of them. Refusals are recognised by a part of the error text.
 */
#include "proxycore/wire/websocket_codec.h"

#include <gtest/gtest.h>

namespace tavrio::proxycore::wire {
namespace {

// The span only borrows the string. Passing a temporary is fine for a single Feed call, because
// the temporary lives until that full expression ends.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A server frame (never masked).
std::vector<uint8_t> serverFrame(uint8_t first, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> f{first};
  if (payload.size() < 126) {
    f.push_back(static_cast<uint8_t>(payload.size()));
  } else {
    // 126 announces a 16-bit length, high byte first: 300 becomes 126, 0x01, 0x2c. The payload
    // must therefore stay below 65536 bytes.
    f.push_back(126);
    f.push_back(static_cast<uint8_t>(payload.size() >> 8));
    f.push_back(static_cast<uint8_t>(payload.size()));
  }
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

TEST(WebSocketCodecTest, AcceptValueOfTheStandardsExample) {
  // The value is the Base64 form of a SHA-1 hash over the key followed by a GUID that the protocol
  // fixes.
  EXPECT_EQ(WebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketCodecTest, UpgradeRequestCarriesPathHostAndAFreshKey) {
  auto a = BuildWebSocketUpgrade("cdn.example.net", "/vless?ed=1", {{"User-Agent", "probe"}});
  auto b = BuildWebSocketUpgrade("cdn.example.net", "/vless?ed=1");
  ASSERT_TRUE(a.ok() && b.ok());
  // rfind with position 0 can match only at the start, so this checks that the request line and
  // Host come first.
  EXPECT_EQ(a->request.rfind("GET /vless?ed=1 HTTP/1.1\r\nHost: cdn.example.net\r\n", 0), 0u) << a->request;
  for (const char* line : {"\r\nUpgrade: websocket\r\n", "\r\nConnection: Upgrade\r\n",
                           "\r\nSec-WebSocket-Version: 13\r\n", "\r\nUser-Agent: probe\r\n"}) {
    EXPECT_NE(a->request.find(line), std::string::npos) << line;
  }
  EXPECT_NE(a->request.find("\r\nSec-WebSocket-Key: " + a->key + "\r\n"), std::string::npos);
  // 16 bytes in Base64 take 24 characters.
  EXPECT_EQ(a->key.size(), 24u);
  EXPECT_NE(a->key, b->key);
  EXPECT_TRUE(a->request.ends_with("\r\n\r\n"));
  // A space would end the path early in the request line, and a line break in the host or a header
  // value would start a header of its own.
  EXPECT_FALSE(BuildWebSocketUpgrade("h", "/a b").ok());
  EXPECT_FALSE(BuildWebSocketUpgrade("h", "no-slash").ok());
  EXPECT_FALSE(BuildWebSocketUpgrade("h\r\nX: y", "/").ok());
  EXPECT_FALSE(BuildWebSocketUpgrade("h", "/", {{"X", "a\r\nInjected: 1"}}).ok());
}

TEST(WebSocketCodecTest, HandshakeResponses) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  // The lower-case "upgrade", the mixed-case "WebSocket" and the list in Connection are deliberate
  // parts of the case: names and tokens compare without regard to case, and Upgrade may be one of
  // several tokens.
  const std::string good =
      "HTTP/1.1 101 Switching Protocols\r\nupgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  // Whatever the pieces, the reader stops exactly at the end of the header.
  for (size_t piece : {1, 3, 7, 1000}) {
    WebSocketHandshakeReader r(key);
    const std::string wire = good + "FRAME";
    size_t consumed = 0;
    for (size_t off = 0; off < wire.size() && !r.Done(); off += piece) {
      auto used = r.Feed(bytes(wire.substr(off, piece)));
      ASSERT_TRUE(used.ok()) << used.error().Text();
      // Feed must not claim the bytes after the blank line. With a piece of 1000 everything
      // arrives at once, and the five bytes of "FRAME" must be left for the frame reader.
      consumed += *used;
    }
    EXPECT_TRUE(r.Done());
    EXPECT_EQ(consumed, good.size()) << piece;
  }
  // The 101 replies each break one condition, so the text shows which check refused them. The last
  // one has no blank line and must fail on its size, or the reader would go on collecting without
  // end.
  const std::pair<std::string, std::string> refusals[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", "upgrade refused: HTTP/1.1 200 OK"},
      {"HTTP/1.1 403 Forbidden\r\nUpgrade: websocket\r\n\r\n", "upgrade refused"},
      {"HTTP/1.1 101 OK\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       "without Upgrade: websocket"},
      {"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
       "without Connection: Upgrade"},
      {"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: AAAA\r\n\r\n",
       "wrong Sec-WebSocket-Accept"},
      {"HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
       "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n",
       "sec-websocket-extensions that was not offered"},
      {"HTTP/1.1 101 OK\r\n" + std::string(20000, 'x'), "header too long"},
  };
  for (const auto& [wire, error] : refusals) {
    WebSocketHandshakeReader r(key);
    auto used = r.Feed(bytes(wire));
    ASSERT_FALSE(used.ok()) << wire.substr(0, 40);
    EXPECT_NE(used.error().Text().find(error), std::string::npos) << used.error().Text();
  }
}

// Undoes a client frame: checks the mask bit, returns opcode and payload.
std::pair<uint8_t, std::vector<uint8_t>> unmask(const std::vector<uint8_t>& f) {
  EXPECT_TRUE(f[1] & 0x80) << "client frames are masked";
  uint64_t len = f[1] & 0x7f;
  size_t head = 2;
  // Lengths up to 125 stand in the second byte itself; 126 means that two length bytes follow and
  // 127 that eight do, high byte first.
  if (len == 126) {
    len = f[2] << 8 | f[3];
    head = 4;
  } else if (len == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = len << 8 | f[2 + i];
    head = 10;
  }
  const uint8_t* mask = f.data() + head;
  // The four mask bytes sit between the length and the payload.
  std::vector<uint8_t> out(f.begin() + head + 4, f.end());
  EXPECT_EQ(out.size(), len);
  // The mask repeats every four bytes, and applying XOR a second time restores the original.
  for (size_t i = 0; i < out.size(); ++i) out[i] ^= mask[i & 3];
  return {f[0], out};
}

TEST(WebSocketCodecTest, ClientFramesAreMaskedWithEveryLengthForm) {
  // The sizes lie on both sides of each change of length form: 125 and 126, then 65535 and 65536.
  for (size_t n : {0, 125, 126, 65535, 65536}) {
    std::vector<uint8_t> payload(n);
    for (size_t i = 0; i < n; ++i) payload[i] = static_cast<uint8_t>(i * 7);
    auto f = EncodeWebSocketFrame(WebSocketOpcode::Binary, payload);
    ASSERT_TRUE(f.ok());
    auto [first, got] = unmask(*f);
    // The final bit 0x80 plus opcode 2 for binary.
    EXPECT_EQ(first, 0x82);
    EXPECT_EQ(got, payload) << n;
  }
  // Control frames such as ping may carry at most 125 bytes.
  EXPECT_FALSE(EncodeWebSocketFrame(WebSocketOpcode::Ping, std::vector<uint8_t>(126)).ok());
  auto [first, body] = unmask(EncodeWebSocketClose(1000));
  EXPECT_EQ(first, 0x88);
  // The close code 1000 is 0x03e8, sent high byte first.
  EXPECT_EQ(body, (std::vector<uint8_t>{0x03, 0xe8}));
}

TEST(WebSocketCodecTest, ServerFramesInPieces) {
  std::vector<uint8_t> wire;
  auto add = [&](const std::vector<uint8_t>& f) { wire.insert(wire.end(), f.begin(), f.end()); };
  add(serverFrame(0x82, {'a', 'b'}));                      // binary, final
  add(serverFrame(0x89, {'p'}));                           // ping
  add(serverFrame(0x02 & 0x7f, {'c'}));                    // binary, not final
  add(serverFrame(0x8a, {}));                              // pong between fragments: dropped
  add(serverFrame(0x80, std::vector<uint8_t>(300, 'd')));  // continuation, final, 16-bit length
  add(serverFrame(0x88, {0x03, 0xe9}));                    // close 1001
  for (size_t piece : {1, 2, 5, 4096}) {
    WebSocketFrameReader r;
    std::string data;
    std::vector<WebSocketEvent::Kind> kinds;
    uint16_t code = 0;
    for (size_t off = 0; off < wire.size(); off += piece) {
      r.Feed(std::span<const uint8_t>(wire.data() + off, std::min(piece, wire.size() - off)));
      // One Feed can complete several frames (a piece of 4096 holds all six) or none, so events
      // are drained until Next returns an empty optional, which means more bytes are needed.
      while (true) {
        auto ev = r.Next();
        ASSERT_TRUE(ev.ok()) << ev.error().Text();
        if (!*ev) break;
        kinds.push_back((*ev)->kind);
        if ((*ev)->kind == WebSocketEvent::Kind::Data)
          data.append((*ev)->payload.begin(), (*ev)->payload.end());
        if ((*ev)->kind == WebSocketEvent::Kind::Close) code = (*ev)->closeCode;
      }
    }
    using K = WebSocketEvent::Kind;
    // Data is reported per frame, not per message: "c" and its continuation are two events, and
    // the ping keeps its place between them. The pong leaves no event.
    EXPECT_EQ(kinds, (std::vector<K>{K::Data, K::Ping, K::Data, K::Data, K::Close})) << piece;
    EXPECT_EQ(data, "abc" + std::string(300, 'd'));
    EXPECT_EQ(code, 1001);
    EXPECT_TRUE(r.Closed());
  }
}

TEST(WebSocketCodecTest, ServerFrameRefusals) {
  // In the size case the length bytes read 0x200000, which is 2097152, and no payload follows: the
  // frame must be refused from its header alone. In the nested message case the first frame is
  // valid, so the error comes only with the second.
  const std::pair<std::vector<uint8_t>, std::string> cases[] = {
      {{0x82, 0x81, 1, 2, 3, 4, 'x'}, "masked frame from the server"},
      {{0xc2, 0x00}, "reserved bits"},
      {{0x83, 0x00}, "unknown opcode 3"},
      {{0x09, 0x00}, "fragmented or long control frame"},
      {{0x89, 126, 0, 126}, "fragmented or long control frame"},
      {{0x80, 0x00}, "continuation without a message"},
      {{0x02, 0x00, 0x82, 0x00}, "new message inside a fragmented one"},
      {{0x82, 127, 0, 0, 0, 0, 0, 0x20, 0, 0}, "frame of 2097152 bytes"},
      {{0x88, 0x01, 0x03}, "one-byte body"},
  };
  for (const auto& [wire, error] : cases) {
    WebSocketFrameReader r;
    r.Feed(wire);
    // Starts as a success without an event, only so that the loop has a variable to assign to.
    Result<std::optional<WebSocketEvent>> ev = std::optional<WebSocketEvent>();
    // Skips events from valid frames ahead of the bad one and stops at the error, or at an empty
    // result, which the next check turns into a failure.
    while ((ev = r.Next()).ok() && *ev) {
    }
    ASSERT_FALSE(ev.ok()) << error;
    EXPECT_NE(ev.error().Text().find(error), std::string::npos) << ev.error().Text();
    EXPECT_FALSE(r.Next().ok()) << "a refusal is final";
  }
}

}  // namespace
}  // namespace tavrio::proxycore::wire
