// Waiting for conditions and moving data through the tunnels of the tunnel
// tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "unit/netcfg/netns.h"
#include "platform/files.h"

namespace tavrio::testing {

using namespace std::chrono_literals;

inline bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return f();
}

// Streams `size` bytes over TCP from the client namespace to a listener in
// the server namespace, through the tunnel address; true when all arrived.
inline bool tcpStream(Netns& server, Netns& client, size_t size) {
  int lfd;
  {
    Netns::Enter in(server);
    lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(7777);
  inet_pton(AF_INET, "10.66.0.1", &a.sin_addr);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 1) != 0) {
    close(lfd);
    return false;
  }
  size_t received = 0;
  std::thread rx([&] {
    int c = accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    timeval idle{15, 0};  // a stalled stream ends the reader too
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    char buf[65536];
    ssize_t n;
    while ((n = read(c, buf, sizeof buf)) > 0) received += static_cast<size_t>(n);
    close(c);
  });
  int cfd;
  {
    Netns::Enter in(client);
    cfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  timeval tv{10, 0};
  setsockopt(cfd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  bool ok = connect(cfd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  std::string chunk(65536, 'x');
  for (size_t sent = 0; ok && sent < size;) {
    ssize_t n = write(cfd, chunk.data(), std::min(chunk.size(), size - sent));
    if (n <= 0) ok = false;
    sent += n > 0 ? static_cast<size_t>(n) : 0;
  }
  close(cfd);
  if (!ok) shutdown(lfd, SHUT_RDWR);
  rx.join();
  close(lfd);
  return ok && received == size;
}

}  // namespace tavrio::testing
