// vless-test-server: a VLESS server for tests on loopback, written from the
// protocol description. It checks the UUID (a wrong one: the connection is
// closed without an answer), connects to the requested destination and
// relays both ways: TCP for command 1, length-framed datagrams over a UDP
// socket for command 2 (a UDP destination that cannot be reached still gets
// the answer; its datagrams are lost). Optional TLS (--tls CERT KEY) and WebSocket
// (--ws PATH) in front. Prints "listening on ADDR:PORT" once ready.
//
//   vless-test-server --uuid UUID [--listen ADDR] [--port N] [--tls CERT KEY] [--ws PATH]
//                     [--host NAME=IPV4]...
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client_channel.h"

namespace vless_test_server {
namespace {

struct Options {
  std::string listen = "127.0.0.1";
  uint16_t port = 0;
  std::array<uint8_t, 16> uuid{};
  std::string cert, key;
  std::optional<std::string> wsPath;
};

bool ParseUUID(const std::string& text, std::array<uint8_t, 16>& out) {
  std::string hex;
  for (char c : text) {
    if (c != '-') hex.push_back(c);
  }
  if (hex.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    unsigned v = 0;
    if (std::sscanf(hex.c_str() + 2 * i, "%2x", &v) != 1) return false;
    out[i] = static_cast<uint8_t>(v);
  }
  return true;
}

struct Sockaddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

std::optional<Sockaddr> ToSockaddr(const std::vector<uint8_t>& ip, uint16_t port) {
  Sockaddr a;
  if (ip.size() == 4) {
    auto* s = reinterpret_cast<sockaddr_in*>(&a.ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    std::memcpy(&s->sin_addr, ip.data(), 4);
    a.len = sizeof(sockaddr_in);
    return a;
  }
  if (ip.size() == 16) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&a.ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    std::memcpy(&s->sin6_addr, ip.data(), 16);
    a.len = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

// Reads the VLESS request header; `rest` gets the bytes after it.
struct Request {
  uint8_t command = 0;
  uint16_t port = 0;
  std::vector<uint8_t> ip;
  std::string domain;
};

bool Need(ClientChannel& ch, std::vector<uint8_t>& buf, size_t n) {
  while (buf.size() < n) {
    if (!ch.Read(buf)) return false;
  }
  return true;
}

bool ReadRequest(ClientChannel& ch, const Options& o, Request& r, std::vector<uint8_t>& rest) {
  std::vector<uint8_t> b;
  if (!Need(ch, b, 18) || b[0] != 0) return false;
  if (!std::equal(o.uuid.begin(), o.uuid.end(), b.begin() + 1)) return false;
  const size_t addons = b[17];
  size_t at = 18 + addons;
  if (!Need(ch, b, at + 4)) return false;
  r.command = b[at];
  r.port = static_cast<uint16_t>(b[at + 1] << 8 | b[at + 2]);
  const uint8_t type = b[at + 3];
  at += 4;
  if (type == 1 || type == 3) {
    const size_t n = type == 1 ? 4 : 16;
    if (!Need(ch, b, at + n)) return false;
    r.ip.assign(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
    at += n;
  } else if (type == 2) {
    if (!Need(ch, b, at + 1)) return false;
    const size_t n = b[at];
    if (n == 0 || !Need(ch, b, at + 1 + n)) return false;
    r.domain.assign(b.begin() + static_cast<long>(at + 1), b.begin() + static_cast<long>(at + 1 + n));
    at += 1 + n;
  } else {
    return false;
  }
  rest.assign(b.begin() + static_cast<long>(at), b.end());
  return r.command == 1 || r.command == 2;
}

// Names given with --host (tests across namespaces), set before serving.
std::map<std::string, std::vector<uint8_t>> g_hosts;

// The destination's address: a literal, "localhost" or a --host name
// (nothing is looked up; nothing leaves the machine).
std::optional<Sockaddr> Resolve(const Request& r) {
  if (!r.ip.empty()) return ToSockaddr(r.ip, r.port);
  if (r.domain == "localhost") return ToSockaddr({127, 0, 0, 1}, r.port);
  if (auto it = g_hosts.find(r.domain); it != g_hosts.end()) return ToSockaddr(it->second, r.port);
  std::vector<uint8_t> v4(4), v6(16);
  if (inet_pton(AF_INET, r.domain.c_str(), v4.data()) == 1) return ToSockaddr(v4, r.port);
  if (inet_pton(AF_INET6, r.domain.c_str(), v6.data()) == 1) return ToSockaddr(v6, r.port);
  return std::nullopt;
}

bool SendAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void RelayTCP(ClientChannel& ch, int dest, std::vector<uint8_t> first) {
  std::thread up([&ch, dest, first = std::move(first)]() mutable {
    bool ok = first.empty() || SendAll(dest, first.data(), first.size());
    std::vector<uint8_t> buf;
    while (ok) {
      buf.clear();
      if (!ch.Read(buf)) break;
      ok = SendAll(dest, buf.data(), buf.size());
    }
    ::shutdown(dest, ok ? SHUT_WR : SHUT_RDWR);
  });
  uint8_t buf[32768];
  for (;;) {
    const ssize_t n = ::recv(dest, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (!ch.Write(buf, static_cast<size_t>(n))) {
      ch.Abort();
      break;
    }
  }
  ch.CloseWrite();
  up.join();
}

void RelayUDP(ClientChannel& ch, int dest, std::vector<uint8_t> first) {
  std::thread up([&ch, dest, pending = std::move(first)]() mutable {
    for (;;) {
      while (pending.size() >= 2) {
        const size_t len = static_cast<size_t>(pending[0] << 8 | pending[1]);
        if (pending.size() < 2 + len) break;
        (void)::send(dest, pending.data() + 2, len, MSG_NOSIGNAL);
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(2 + len));
      }
      if (!ch.Read(pending)) break;
    }
    ::shutdown(dest, SHUT_RDWR);  // wakes the receiving side
  });
  std::vector<uint8_t> buf(2 + 65535);
  for (;;) {
    const ssize_t n = ::recv(dest, buf.data() + 2, 65535, 0);
    if (n < 0 && errno == ECONNREFUSED) continue;
    if (n <= 0) break;
    buf[0] = static_cast<uint8_t>(n >> 8);
    buf[1] = static_cast<uint8_t>(n);
    if (!ch.Write(buf.data(), 2 + static_cast<size_t>(n))) break;
  }
  ch.CloseWrite();
  ch.Abort();
  up.join();
}

void Serve(int fd, const Options& o, SSL_CTX* tls) {
  ClientChannel ch(fd, tls, o.wsPath);
  Request r;
  std::vector<uint8_t> rest;
  if (!ch.Handshake() || !ReadRequest(ch, o, r, rest)) {
    // Refused (wrong UUID, bad header): end without an answer, and read what
    // the client still sends so the close is a FIN and never a reset.
    ::shutdown(fd, SHUT_WR);
    uint8_t drain[4096];
    while (::recv(fd, drain, sizeof drain, 0) > 0) {
    }
    ::close(fd);
    return;
  }
  const auto to = Resolve(r);
  const int dest =
      to ? ::socket(to->ss.ss_family, (r.command == 1 ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0) : -1;
  const uint8_t response[2] = {0, 0};
  if (dest < 0 || ::connect(dest, reinterpret_cast<const sockaddr*>(&to->ss), to->len) != 0) {
    if (dest >= 0) ::close(dest);
    if (r.command == 2 && to) {
      // UDP needs no dial: the session stands and its datagrams are lost, as
      // a send to an unreachable address loses them.
      if (ch.Write(response, sizeof response)) {
        std::vector<uint8_t> ignored;
        while (ch.Read(ignored)) ignored.clear();
      }
      ch.CloseWrite();
    }
    ::close(fd);  // TCP to an unreachable destination: closed without an answer
    return;
  }
  if (ch.Write(response, sizeof response)) {
    if (r.command == 1) {
      RelayTCP(ch, dest, std::move(rest));
    } else {
      RelayUDP(ch, dest, std::move(rest));
    }
  }
  ::close(dest);
  ::close(fd);
}

int Main(int argc, char** argv) {
  // OpenSSL writes to sockets without MSG_NOSIGNAL: a client gone must end
  // its connection, not the server.
  ::signal(SIGPIPE, SIG_IGN);
  Options o;
  bool haveUUID = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--listen") {
      o.listen = next();
    } else if (a == "--port") {
      o.port = static_cast<uint16_t>(std::stoi(next()));
    } else if (a == "--uuid") {
      haveUUID = ParseUUID(next(), o.uuid);
    } else if (a == "--tls") {
      o.cert = next();
      o.key = next();
    } else if (a == "--ws") {
      o.wsPath = next();
    } else if (a == "--host") {
      const std::string h = next();
      std::vector<uint8_t> v4(4);
      const auto eq = h.find('=');
      if (eq == std::string::npos || inet_pton(AF_INET, h.c_str() + eq + 1, v4.data()) != 1) {
        std::fprintf(stderr, "--host wants NAME=IPV4\n");
        return 2;
      }
      g_hosts[h.substr(0, eq)] = v4;
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (!haveUUID) {
    std::fprintf(stderr, "--uuid UUID is required\n");
    return 2;
  }
  SSL_CTX* tls = nullptr;
  if (!o.cert.empty()) {
    tls = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(tls, o.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls, o.key.c_str(), SSL_FILETYPE_PEM) != 1) {
      std::fprintf(stderr, "cannot load %s / %s\n", o.cert.c_str(), o.key.c_str());
      return 1;
    }
  }
  std::vector<uint8_t> addr;
  std::vector<uint8_t> v4(4), v6(16);
  if (inet_pton(AF_INET, o.listen.c_str(), v4.data()) == 1) {
    addr = v4;
  } else if (inet_pton(AF_INET6, o.listen.c_str(), v6.data()) == 1) {
    addr = v6;
  } else {
    std::fprintf(stderr, "--listen needs an address\n");
    return 2;
  }
  auto sa = ToSockaddr(addr, o.port);
  const int ls = ::socket(sa->ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&sa->ss), sa->len) != 0 || ::listen(ls, 128) != 0) {
    std::perror("listen");
    return 1;
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&bound), &blen);
  const uint16_t port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  std::printf("listening on %s%s%s:%u\n", addr.size() == 16 ? "[" : "", o.listen.c_str(),
              addr.size() == 16 ? "]" : "", port);
  std::fflush(stdout);
  for (;;) {
    const int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::thread([c, &o, tls] { Serve(c, o, tls); }).detach();
  }
}

}  // namespace
}  // namespace vless_test_server

int main(int argc, char** argv) { return vless_test_server::Main(argc, argv); }
