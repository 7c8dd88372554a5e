// The client's side of a test VLESS server connection: plain TCP, TLS
// and/or WebSocket (server end) between the socket and the VLESS bytes.
// One thread may Read while another Writes.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vless_test_server {

class ClientChannel {
 public:
  // `tls` may be null (no TLS); `wsPath` set: a WebSocket upgrade on that path.
  ClientChannel(int fd, SSL_CTX* tls, std::optional<std::string> wsPath);
  ~ClientChannel();
  ClientChannel(const ClientChannel&) = delete;
  ClientChannel& operator=(const ClientChannel&) = delete;

  // TLS accept and the WebSocket upgrade; false: the connection is to be dropped.
  bool Handshake();
  // Waits for VLESS bytes and appends them to `out`: false at the end of the
  // client's stream (EOF, close frame, error).
  bool Read(std::vector<uint8_t>& out);
  // Sends VLESS bytes (in a binary frame with WebSocket); false on failure.
  bool Write(const uint8_t* data, size_t size);
  // Ends the server's sending side (close frame, close_notify, FIN).
  void CloseWrite();
  // Makes a Read or Write blocked in another thread return.
  void Abort();

 private:
  // Transport bytes (TLS decrypted) into `out`: >0 read, 0 EOF, -1 error.
  int RawRead(std::vector<uint8_t>& out);
  bool RawWrite(const uint8_t* data, size_t size);
  bool ReadHttpRequest(std::string& request);
  bool WriteFrame(uint8_t opcode, const uint8_t* data, size_t size);

  int fd_;
  SSL* ssl_ = nullptr;
  std::optional<std::string> wsPath_;
  std::mutex sslMu_;           // SSL objects serve one call at a time
  std::mutex writeMu_;         // whole frames from one writer at a time
  std::vector<uint8_t> wsIn_;  // frame bytes not yet parsed
  bool wsClosed_ = false;
};

}  // namespace vless_test_server
