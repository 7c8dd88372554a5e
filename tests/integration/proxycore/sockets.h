// Blocking client sockets with time limits for the engine's namespace tests
// (a test that goes wrong fails instead of hanging).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace tavrio::testing {

inline void SetTimeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline sockaddr_in V4(const std::string& ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  return sa;
}

// A connected TCP socket, or an invalid one.
inline UniqueFd TcpConnect(const std::string& ip, uint16_t port, int timeoutSeconds = 10) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  SetTimeouts(fd.Get(), timeoutSeconds);
  auto sa = V4(ip, port);
  if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return UniqueFd();
  return fd;
}

inline bool SendAll(int fd, const std::vector<uint8_t>& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads until `size` bytes arrived, EOF, an error or the time limit.
inline std::vector<uint8_t> RecvUpTo(int fd, size_t size) {
  std::vector<uint8_t> out;
  uint8_t buf[65536];
  while (out.size() < size) {
    ssize_t n = recv(fd, buf, std::min(sizeof buf, size - out.size()), 0);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

// One UDP exchange: the answer's payload and source, or nothing.
struct UdpAnswer {
  std::vector<uint8_t> payload;
  std::string from;
  uint16_t fromPort = 0;
};
inline std::optional<UdpAnswer> UdpAsk(const std::string& ip, uint16_t port, const std::vector<uint8_t>& payload,
                                       int timeoutSeconds = 5) {
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  SetTimeouts(fd.Get(), timeoutSeconds);
  auto sa = V4(ip, port);
  if (sendto(fd.Get(), payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    return std::nullopt;
  }
  uint8_t buf[65536];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = recvfrom(fd.Get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  return UdpAnswer{std::vector<uint8_t>(buf, buf + n), text, ntohs(from.sin_port)};
}

}  // namespace tavrio::testing
