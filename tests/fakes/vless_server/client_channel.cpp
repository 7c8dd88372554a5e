/*
 * Carries a byte stream over one connected socket, optionally inside TLS and optionally inside
 * WebSocket frames. Handshake() must succeed before Read and Write are used; these add or strip
 * frames on top of RawRead and RawWrite, which hide whether TLS is in use. One thread may read
 * while others write: sslMu_ covers single SSL calls and writeMu_ a whole outgoing frame, but
 * wsIn_ has no lock, so there can be only one reader. The socket is shut down here but not closed.
 */
#include "client_channel.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace vless_test_server {
namespace {

// Waits without a time limit. An error or hang-up on the socket also gives true, and the caller's
// next read or write then reports it.
bool WaitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int n = ::poll(&p, 1, -1);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The value of header `name` (case-insensitive), or "".
std::string HeaderValue(const std::string& request, const std::string& name) {
  // The search runs on a lowered copy, but the value is cut from the original, because the
  // WebSocket key is case-sensitive. The leading line break in the pattern keeps "Host" from
  // matching inside "X-Host".
  const std::string lower = Lower(request);
  const std::string key = "\r\n" + Lower(name) + ":";
  const auto at = lower.find(key);
  if (at == std::string::npos) return "";
  auto start = at + key.size();
  const auto end = request.find("\r\n", start);
  while (start < end && request[start] == ' ') ++start;
  return request.substr(start, end - start);
}

// Computes the Sec-WebSocket-Accept value of RFC 6455: the base64 form of a SHA-1 over the key and
// the protocol's fixed GUID. The 20-byte digest becomes 28 characters.
std::string AcceptFor(const std::string& key) {
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  unsigned char out[64] = {};
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

}  // namespace

ClientChannel::ClientChannel(int fd, SSL_CTX* tls, std::optional<std::string> wsPath)
    : fd_(fd), wsPath_(std::move(wsPath)) {
  if (tls) {
    ssl_ = SSL_new(tls);
    SSL_set_fd(ssl_, fd_);
  }
}

ClientChannel::~ClientChannel() {
  if (ssl_) SSL_free(ssl_);
}

bool ClientChannel::Handshake() {
  if (ssl_ && SSL_accept(ssl_) != 1) return false;
  if (wsPath_) {
    std::string req;
    if (!ReadHttpRequest(req)) return false;
    const auto firstLine = req.substr(0, req.find("\r\n"));
    const std::string key = HeaderValue(req, "Sec-WebSocket-Key");
    // The request line must match exactly, so a path with an added query is refused. Connection is
    // searched rather than compared because it may be a list such as "keep-alive, Upgrade".
    const bool ok = firstLine == "GET " + *wsPath_ + " HTTP/1.1" && !key.empty() &&
                    Lower(HeaderValue(req, "Upgrade")) == "websocket" &&
                    Lower(HeaderValue(req, "Connection")).find("upgrade") != std::string::npos &&
                    HeaderValue(req, "Sec-WebSocket-Version") == "13" && !HeaderValue(req, "Host").empty();
    if (!ok) {
      const std::string no = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      (void)RawWrite(reinterpret_cast<const uint8_t*>(no.data()), no.size());
      return false;
    }
    std::string resp =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        AcceptFor(key) + "\r\n";
    // Lets tests see the extra headers arrive: echoed back with a prefix.
    const std::string echo = HeaderValue(req, "X-Test");
    if (!echo.empty()) resp += "X-Test-Echo: " + echo + "\r\n";
    resp += "\r\n";
    if (!RawWrite(reinterpret_cast<const uint8_t*>(resp.data()), resp.size())) return false;
  }
  // From here one thread reads while another writes: an SSL call must never
  // sleep in the socket holding the lock.
  if (ssl_) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  return true;
}

// Reads up to and including the blank line; fails on a closed connection, an error, or 16384 bytes
// without one.
bool ClientChannel::ReadHttpRequest(std::string& request) {
  // Byte by byte: nothing after the header may be taken from the stream.
  while (request.size() < 16384) {
    std::vector<uint8_t> one;
    if (ssl_) {
      uint8_t c = 0;
      const std::lock_guard lock(sslMu_);
      if (SSL_read(ssl_, &c, 1) != 1) return false;
      request.push_back(static_cast<char>(c));
    } else {
      char c = 0;
      if (::recv(fd_, &c, 1, 0) != 1) return false;
      request.push_back(c);
    }
    if (request.ends_with("\r\n\r\n")) return true;
  }
  return false;
}

// Appends what one successful read delivers. Returns 1 for data, 0 for the end of the stream and
// -1 for an error.
int ClientChannel::RawRead(std::vector<uint8_t>& out) {
  uint8_t buf[16384];
  if (!ssl_) {
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        out.insert(out.end(), buf, buf + n);
        return 1;
      }
      if (n == 0) return 0;
      if (errno != EINTR) return -1;
    }
  }
  for (;;) {
    int n = 0;
    int err = 0;
    {
      const std::lock_guard lock(sslMu_);
      // SSL_get_error also looks at the thread's error queue, so an old entry would distort its
      // answer. It must run under the same lock as the call it judges.
      ERR_clear_error();
      n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) err = SSL_get_error(ssl_, n);
    }
    if (n > 0) {
      out.insert(out.end(), buf, buf + n);
      return 1;
    }
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err == SSL_ERROR_WANT_READ) {
      if (!WaitFor(fd_, POLLIN)) return -1;
      continue;
    }
    // A TLS read may itself have to send protocol data, so it can wait for the socket to become
    // writable.
    if (err == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(fd_, POLLOUT)) return -1;
      continue;
    }
    return err == SSL_ERROR_SYSCALL ? 0 : -1;  // a plain close without close_notify ends the stream too
  }
}

// Repeats until all bytes are sent, since send and SSL_write may take only part. After the
// handshake callers hold writeMu_, otherwise the parts of two writes could mix.
bool ClientChannel::RawWrite(const uint8_t* data, size_t size) {
  size_t off = 0;
  while (off < size) {
    if (!ssl_) {
      const ssize_t n = ::send(fd_, data + off, size - off, MSG_NOSIGNAL);
      if (n > 0) {
        off += static_cast<size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        if (!WaitFor(fd_, POLLOUT)) return false;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return false;
      }
      continue;
    }
    int n = 0;
    int err = 0;
    {
      const std::lock_guard lock(sslMu_);
      ERR_clear_error();
      // When OpenSSL asks for a retry, off is unchanged, so the next call passes the same data and
      // length, as it requires.
      n = SSL_write(ssl_, data + off, static_cast<int>(size - off));
      if (n <= 0) err = SSL_get_error(ssl_, n);
    }
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (err == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(fd_, POLLOUT)) return false;
    } else if (err == SSL_ERROR_WANT_READ) {
      if (!WaitFor(fd_, POLLIN)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool ClientChannel::WriteFrame(uint8_t opcode, const uint8_t* data, size_t size) {
  // 0x80 marks a final frame, so each message is one frame; server frames carry no mask. A size of
  // 300 is written as 126, 1, 44.
  std::vector<uint8_t> f{static_cast<uint8_t>(0x80 | opcode)};
  if (size < 126) {
    f.push_back(static_cast<uint8_t>(size));
  } else if (size <= 0xffff) {
    f.insert(f.end(), {126, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)});
  } else {
    f.push_back(127);
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<uint8_t>(static_cast<uint64_t>(size) >> (8 * i)));
  }
  f.insert(f.end(), data, data + size);
  // Read answers pings through here too, so the lock keeps a pong from landing inside another
  // thread's data frame.
  const std::lock_guard lock(writeMu_);
  return RawWrite(f.data(), f.size());
}

// With WebSocket, appends the payload of one data frame. Fragments are passed on as they come,
// because callers see a byte stream without message borders.
bool ClientChannel::Read(std::vector<uint8_t>& out) {
  if (!wsPath_) return RawRead(out) > 0;
  for (;;) {
    // Whole frames first; client frames must be masked.
    if (wsIn_.size() >= 2) {
      const uint8_t op = wsIn_[0] & 0x0f;
      const bool masked = (wsIn_[1] & 0x80) != 0;
      uint64_t len = wsIn_[1] & 0x7f;
      size_t at = 2;
      if (len == 126) {
        if (wsIn_.size() < 4) goto more;
        len = static_cast<uint64_t>(wsIn_[2]) << 8 | wsIn_[3];
        at = 4;
      } else if (len == 127) {
        if (wsIn_.size() < 10) goto more;
        len = 0;
        for (int i = 0; i < 8; ++i) len = len << 8 | wsIn_[2 + i];
        at = 10;
      }
      // The three reserved bits must be zero because the handshake agreed to no extension.
      if (!masked || (wsIn_[0] & 0x70) != 0) return false;
      // An incomplete frame stays in wsIn_ untouched and is parsed again from its first byte after
      // more data arrives.
      if (wsIn_.size() < at + 4 + len) goto more;
      const uint8_t* key = &wsIn_[at];
      std::vector<uint8_t> payload(wsIn_.begin() + static_cast<long>(at + 4),
                                   wsIn_.begin() + static_cast<long>(at + 4 + len));
      // key points into wsIn_, so unmasking has to finish before the erase below.
      for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= key[i % 4];
      wsIn_.erase(wsIn_.begin(), wsIn_.begin() + static_cast<long>(at + 4 + len));
      if (op == 8) {
        wsClosed_ = true;
        return false;
      }
      if (op == 9) {
        (void)WriteFrame(10, payload.data(), payload.size());
        continue;
      }
      if (op == 10) continue;
      if (op != 0 && op != 2 && op != 1) return false;
      // Skipping empty frames means that true always comes with new bytes in out.
      if (payload.empty()) continue;
      out.insert(out.end(), payload.begin(), payload.end());
      return true;
    }
  more:
    if (RawRead(wsIn_) <= 0) return false;
  }
}

bool ClientChannel::Write(const uint8_t* data, size_t size) {
  if (!wsPath_) {
    const std::lock_guard lock(writeMu_);
    return RawWrite(data, size);
  }
  return WriteFrame(2, data, size);
}

// Ends only the sending direction. With WebSocket that is a close frame, leaving the socket open;
// otherwise TLS sends its close_notify first, which would be impossible after SHUT_WR.
void ClientChannel::CloseWrite() {
  if (wsPath_) {
    const uint8_t code[2] = {0x03, 0xe8};  // 1000
    (void)WriteFrame(8, code, sizeof code);
    return;
  }
  if (ssl_) {
    const std::lock_guard lock(sslMu_);
    (void)SSL_shutdown(ssl_);
  }
  ::shutdown(fd_, SHUT_WR);
}

// Takes no lock, so it can wake a thread blocked in recv or poll. The descriptor stays open, so
// its number cannot be reused while that thread still holds it.
void ClientChannel::Abort() { ::shutdown(fd_, SHUT_RDWR); }

}  // namespace vless_test_server
