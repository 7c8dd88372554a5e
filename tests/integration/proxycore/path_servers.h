// The "server" side of the whole-path tests, each started inside a network
// namespace: an HTTP server, a UDP echo and a nameserver that answers A
// queries from a fixed table.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "proxycore/dns/dns_message.h"
#include "unit/netcfg/netns.h"

namespace tavrio::testing {

// Binds a socket of `type` to ip:port inside `ns` (port 0: any); its port.
inline UniqueFd BindIn(const Netns& ns, int type, const std::string& ip, uint16_t port, uint16_t& bound) {
  // A socket belongs for life to the namespace it was created in, so only this setup needs to
  // enter `ns`; the serving threads do not.
  Netns::Enter in(ns);
  UniqueFd fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  // On failure `bound` is left alone, so a server's port stays 0.
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return UniqueFd();
  socklen_t len = sizeof sa;
  getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&sa), &len);
  bound = ntohs(sa.sin_port);
  // A 100 ms receive limit lets a blocking serve loop wake without traffic and see its stop flag;
  // without it the destructor's join could wait forever.
  timeval tv{0, 100000};
  setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Serves UDP on its own thread: `answer` turns a datagram into the reply
// (empty: none).
class UdpServer {
 public:
  using Answer = std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)>;
  UdpServer(const Netns& ns, const std::string& ip, uint16_t port, Answer answer)
      : answer_(std::move(answer)) {
    fd_ = BindIn(ns, SOCK_DGRAM, ip, port, port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~UdpServer() {
    stop_ = true;
    thread_.join();
  }
  uint16_t Port() const { return port_; }
  bool Ok() const { return fd_.Valid(); }

 private:
  void serve() {
    // With a failed bind the thread ends at once but stays joinable, as the destructor needs.
    while (!stop_ && fd_.Valid()) {
      uint8_t buf[65536];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_.Get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Covers the time limit and errors, and also an empty datagram, which gets no reply.
      if (n <= 0) continue;
      auto reply = answer_(std::vector<uint8_t>(buf, buf + n));
      if (!reply.empty())
        sendto(fd_.Get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  Answer answer_;
  UniqueFd fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

inline UdpServer::Answer Echo() {
  return [](const std::vector<uint8_t>& in) { return in; };
}

// A nameserver for A queries of the names in `table`.
inline UdpServer::Answer Names(std::map<std::string, std::string> table) {
  return [table](const std::vector<uint8_t>& msg) -> std::vector<uint8_t> {
    namespace dns = proxycore::dns;
    auto q = dns::ParseQuery(msg);
    if (!q) return {};
    auto it = table.find(q->name);
    std::vector<std::vector<uint8_t>> addrs;
    // An unknown name or another query type leaves `addrs` empty and still goes on to build an
    // answer; only an unreadable query is met with silence.
    if (it != table.end() && q->type == dns::kTypeA) {
      in_addr a{};
      inet_pton(AF_INET, it->second.c_str(), &a);
      const auto* b = reinterpret_cast<const uint8_t*>(&a);
      addrs.emplace_back(b, b + 4);
    }
    return dns::BuildAnswer(msg, *q, addrs, 60);
  };
}

// A TCP echo for many connections at once (one epoll thread).
class TcpEchoServer {
 public:
  TcpEchoServer(const Netns& ns, const std::string& ip) : ep_(epoll_create1(EPOLL_CLOEXEC)) {
    // Non-blocking so that the accept loop ends when no connection is waiting; on Linux accepted
    // sockets do not inherit this flag.
    listen_ = BindIn(ns, SOCK_STREAM | SOCK_NONBLOCK, ip, 0, port_);
    ::listen(listen_.Get(), 4096);
    add(listen_.Get());
    thread_ = std::thread([this] { serve(); });
  }
  ~TcpEchoServer() {
    stop_ = true;
    thread_.join();
    for (int fd : conns_) close(fd);
  }
  uint16_t Port() const { return port_; }

 private:
  void add(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(ep_.Get(), EPOLL_CTL_ADD, fd, &ev);
  }
  void serve() {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      epoll_event evs[64];
      int n = epoll_wait(ep_.Get(), evs, 64, 100);
      for (int i = 0; i < n; ++i) {
        const int fd = evs[i].data.fd;
        if (fd == listen_.Get()) {
          int c;
          while ((c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {  // blocking: echo writes all
            conns_.push_back(c);
            add(c);
          }
          continue;
        }
        // Accepted sockets block, so the flag keeps a false wake-up from stalling the one thread.
        // Bytes beyond the buffer are reported again by the level-triggered epoll.
        ssize_t r = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (r > 0) {
          (void)send(fd, buf.data(), static_cast<size_t>(r), MSG_NOSIGNAL);
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          // End of input stays readable, so without removal epoll would report it on every wait.
          // Only the sending side is shut down here; the descriptor stays open until the
          // destructor.
          epoll_ctl(ep_.Get(), EPOLL_CTL_DEL, fd, nullptr);
          shutdown(fd, SHUT_WR);
        }
      }
    }
  }
  UniqueFd ep_, listen_;
  uint16_t port_ = 0;
  // Appended by the serving thread and read by the destructor only after the join, so it needs no
  // lock.
  std::vector<int> conns_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An HTTP server answering GET /hello with "hello from <ip>".
class HttpServer {
 public:
  HttpServer(const Netns& ns, const std::string& ip) {
    server_.Get("/hello", [ip](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello from " + ip, "text/plain");
    });
    {
      Netns::Enter in(ns);
      // Binding here fixes the namespace and the port before the thread starts listening, so
      // Port() is set once the constructor returns.
      port_ = static_cast<uint16_t>(server_.bind_to_any_port(ip));
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~HttpServer() {
    server_.stop();
    thread_.join();
  }
  uint16_t Port() const { return port_; }

 private:
  httplib::Server server_;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace tavrio::testing
