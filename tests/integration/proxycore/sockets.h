// Blocking client sockets with time limits for the engine's namespace tests
// (a test that goes wrong fails instead of hanging).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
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

// A connected TCP socket, or an invalid one. `receiveBuffer` (bytes, 0 for
// the system's) bounds the window the socket offers.
inline UniqueFd TcpConnect(const std::string& ip, uint16_t port, int timeoutSeconds = 10, int receiveBuffer = 0) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  SetTimeouts(fd.Get(), timeoutSeconds);
  if (receiveBuffer > 0) setsockopt(fd.Get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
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

// `n` bytes that do not repeat with a short period.
inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + seed + (i >> 9));
  return v;
}

// Sends `data` to an echo from a second thread (then ends the sending side
// at once, if asked) while reading the echo back here. Returns what came
// back and, after ending the sending side if that was not done yet, whether
// the echo's end followed as EOF.
struct EchoResult {
  std::vector<uint8_t> back;
  bool sent = false;
  bool endFollowed = false;
};
inline EchoResult EchoRoundTrip(int fd, const std::vector<uint8_t>& data, bool halfCloseAfterSending) {
  EchoResult r;
  std::thread writer([&] {
    r.sent = SendAll(fd, data);
    if (halfCloseAfterSending) shutdown(fd, SHUT_WR);
  });
  r.back = RecvUpTo(fd, data.size());
  writer.join();
  if (!halfCloseAfterSending) shutdown(fd, SHUT_WR);
  uint8_t b;
  r.endFollowed = recv(fd, &b, 1, 0) == 0;
  return r;
}

// One UDP exchange: the answer's payload and source, or nothing.
struct UdpAnswer {
  std::vector<uint8_t> payload;
  std::string from;
  uint16_t fromPort = 0;
};
inline std::optional<UdpAnswer> UdpAsk(const std::string& ip, uint16_t port,
                                       const std::vector<uint8_t>& payload, int timeoutSeconds = 5) {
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

// Starts `count` non-blocking connections to target(i).
inline std::vector<UniqueFd> ConnectMany(int count, const std::function<sockaddr_in(int)>& target) {
  std::vector<UniqueFd> fds;
  for (int i = 0; i < count; ++i) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    auto sa = target(i);
    (void)connect(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fds.push_back(std::move(fd));
  }
  return fds;
}

// Sends `bytes` bytes of its own on every connection at once and reads them
// back from an echo; the number of connections that got all of theirs
// (failures are printed).
inline int EchoEach(const std::vector<UniqueFd>& fds, size_t bytes,
                    std::chrono::seconds limit = std::chrono::seconds(90)) {
  const size_t n = fds.size();
  std::vector<size_t> sent(n, 0), got(n, 0);
  std::vector<bool> failed(n, false);
  auto byte = [](size_t conn, size_t i) { return static_cast<uint8_t>(i * 131 + conn * 7 + (i >> 9)); };
  size_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<uint8_t> buf(65536);
  while (done < n && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> pfds(n);
    for (size_t i = 0; i < n; ++i) {
      pfds[i].fd = got[i] == bytes || failed[i] ? -1 : fds[i].Get();
      pfds[i].events = static_cast<short>(POLLIN | (sent[i] < bytes ? POLLOUT : 0));
    }
    if (poll(pfds.data(), n, 1000) <= 0) continue;
    for (size_t i = 0; i < n; ++i) {
      auto fail = [&](const std::string& why) {
        std::cerr << "connection " << i << ": " << why << " after " << got[i] << " bytes\n";
        failed[i] = true;
        ++done;
      };
      if (pfds[i].revents & (POLLERR | POLLHUP) && !(pfds[i].revents & POLLIN)) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fds[i].Get(), SOL_SOCKET, SO_ERROR, &err, &len);
        fail(strerror(err));
        continue;
      }
      if (pfds[i].revents & POLLOUT && sent[i] < bytes) {
        std::vector<uint8_t> out(bytes - sent[i]);
        for (size_t k = 0; k < out.size(); ++k) out[k] = byte(i, sent[i] + k);
        ssize_t w = send(fds[i].Get(), out.data(), out.size(), MSG_NOSIGNAL);
        if (w > 0) sent[i] += static_cast<size_t>(w);
      }
      if (pfds[i].revents & POLLIN) {
        ssize_t r = recv(fds[i].Get(), buf.data(), std::min(buf.size(), bytes - got[i]), 0);
        if (r <= 0) {
          fail("closed");
          continue;
        }
        for (ssize_t k = 0; k < r; ++k) {
          if (buf[static_cast<size_t>(k)] != byte(i, got[i] + static_cast<size_t>(k))) {
            fail("wrong bytes");
            break;
          }
        }
        if (failed[i]) continue;
        got[i] += static_cast<size_t>(r);
        if (got[i] == bytes) ++done;
      }
    }
  }
  int complete = 0;
  for (size_t i = 0; i < n; ++i) complete += !failed[i] && got[i] == bytes;
  return complete;
}

}  // namespace tavrio::testing
