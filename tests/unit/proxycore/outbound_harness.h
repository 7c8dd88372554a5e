// Drives outbounds in tests: an event loop run on the test thread until a
// condition holds, handlers that record what they are told, and small
// blocking loopback servers on threads of their own.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "proxycore/engine/event_loop.h"
#include "proxycore/outbound/outbound.h"

namespace tavrio::proxycore::testing {

// Runs `loop` until `done` holds (checked every few milliseconds on the
// loop), then `settle` longer so a fault that would act afterwards can show.
// A loop runs once (Stop is final): each call needs a fresh loop. The limit
// only bounds a broken test on a loaded machine.
inline bool RunUntil(EventLoop& loop, const std::function<bool()>& done,
                     std::chrono::milliseconds settle = std::chrono::milliseconds(0),
                     std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  bool met = false;
  const auto end = std::chrono::steady_clock::now() + limit;
  std::function<void()> check = [&] {
    if (!met && done()) {
      met = true;
      loop.After(settle, [&] { loop.Stop(); });
    } else if (!met && std::chrono::steady_clock::now() > end) {
      loop.Stop();
    } else if (!met) {
      loop.After(std::chrono::milliseconds(2), check);
    }
  };
  loop.After(std::chrono::milliseconds(0), check);
  loop.Run();
  return met;
}

// A fresh loop per Run: a stopped loop stays stopped.
struct LoopHolder {
  std::unique_ptr<EventLoop> loop;
  LoopHolder() { Reset(); }
  void Reset() {
    auto l = EventLoop::Create();
    EXPECT_TRUE(l.ok());
    loop = std::move(*l);
  }
};

struct StreamRecorder : StreamHandler {
  bool open = false;
  bool end = false;
  int writable = 0;
  std::string data;
  Error err;
  bool paused = false;  // set by the test alongside PauseReading
  bool afterError = false;
  std::function<void()> onOpen, onData, onWritable;

  void OnOpen() override {
    afterError |= static_cast<bool>(err);
    open = true;
    if (onOpen) onOpen();
  }
  void OnData(std::span<const uint8_t> d) override {
    afterError |= static_cast<bool>(err);
    EXPECT_FALSE(paused) << "data while paused";
    data.append(d.begin(), d.end());
    if (onData) onData();
  }
  void OnWritable() override {
    afterError |= static_cast<bool>(err);
    ++writable;
    if (onWritable) onWritable();
  }
  void OnEnd() override {
    afterError |= static_cast<bool>(err);
    end = true;
  }
  void OnError(const Error& e) override {
    afterError |= static_cast<bool>(err);
    err = e;
  }
};

struct DatagramRecorder : DatagramHandler {
  std::vector<std::string> got;
  Error err;
  void OnDatagram(std::span<const uint8_t> p) override { got.emplace_back(p.begin(), p.end()); }
  void OnError(const Error& e) override { err = e; }
};

inline std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Bytes whose position shows in their value, to see loss or reordering.
inline std::string Pattern(size_t n) {
  std::string p(n, '\0');
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<char>('a' + (i * 7) % 26);
  return p;
}

// Pauses reading after every `every` pieces of data and resumes a moment
// later, as a slow inbound side would; the recorder fails on data while paused.
inline void PauseNowAndThen(StreamRecorder& rec, OutboundStream& stream, EventLoop& loop, int every = 16) {
  rec.onData = [&rec, &stream, &loop, every, pieces = 0]() mutable {
    if (++pieces % every != 0) return;
    rec.paused = true;
    stream.PauseReading(true);
    loop.After(std::chrono::milliseconds(1), [&rec, &stream] {
      rec.paused = false;
      stream.PauseReading(false);
    });
  };
}

// Feeds a stream as the inbound side would: chunks until Write says "stop",
// more after each OnWritable, and, `extra` bytes after the first stop, EOF.
// Kernel buffers on the way can take megabytes, so the amount is counted
// from the first stop on (up to a bound, for a stream that never stops).
struct UploadPump {
  OutboundStream* stream = nullptr;
  size_t extra = 0;
  std::function<void()> onStop;  // each time Write said "stop", and at the end
  size_t sent = 0;
  size_t stopAt = 0;  // bytes sent when Write first said "stop"; 0: never
  bool done = false;

  void operator()() {
    const std::string chunk(32768, 'u');
    constexpr size_t kBound = size_t{1} << 30;
    while (!done) {
      sent += chunk.size();
      const bool more = stream->Write(Bytes(chunk));
      if (stopAt == 0 && !more) stopAt = sent;
      if ((stopAt != 0 && sent >= stopAt + extra) || sent >= kBound) {
        done = true;
        stream->ShutdownWrite();
        if (onStop) onStop();
        return;
      }
      if (!more) {
        if (onStop) onStop();
        return;  // until OnWritable
      }
    }
  }
};

// A socket bound to 127.0.0.1 (or ::1) on a port the kernel picks.
inline UniqueFd BoundSocket(int type, uint16_t& port, int family = AF_INET) {
  UniqueFd fd(::socket(family, type | SOCK_CLOEXEC, 0));
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET6) {
    auto& sa = reinterpret_cast<sockaddr_in6&>(ss);
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_loopback;
    len = sizeof sa;
  } else {
    auto& sa = reinterpret_cast<sockaddr_in&>(ss);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof sa;
  }
  EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len), 0);
  if (type == SOCK_STREAM) {
    EXPECT_EQ(::listen(fd.Get(), 64), 0);
  }
  EXPECT_EQ(::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&ss), &len), 0);
  port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(ss).sin6_port
                                  : reinterpret_cast<sockaddr_in&>(ss).sin_port);
  return fd;
}

// A port on 127.0.0.1 nothing listens on (bound, never listening, so no
// other test can take it while it is held).
struct ClosedPort {
  UniqueFd fd;
  uint16_t port = 0;
  ClosedPort() {
    fd.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    EXPECT_EQ(::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
    port = ntohs(sa.sin_port);
  }
};

// A TCP server on loopback serving each connection on a thread with
// `serve` (given the connected socket). Joined on destruction.
class TcpServer {
 public:
  explicit TcpServer(std::function<void(int fd)> serve, int family = AF_INET) : serve_(std::move(serve)) {
    listen_ = BoundSocket(SOCK_STREAM, port_, family);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(listen_.Get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0 || stopping_) {
          if (c >= 0) ::close(c);
          return;
        }
        ++accepted_;
        workers_.emplace_back([this, c] {
          serve_(c);
          ::close(c);
        });
      }
    });
  }
  ~TcpServer() {
    stopping_ = true;
    ::shutdown(listen_.Get(), SHUT_RDWR);
    acceptor_.join();
    for (auto& w : workers_) w.join();
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  std::function<void(int)> serve_;
  UniqueFd listen_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// A TCP server that reads nothing until `drain` is set, so that a client's
// writes back up, then counts what arrives in `received`.
struct HeldSink {
  std::atomic<bool> drain{false};
  std::atomic<size_t> received{0};
  TcpServer server{[this](int fd) {
    while (!drain) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      received += static_cast<size_t>(n);
    }
  }};
  ~HeldSink() { drain = true; }  // a connection still held ends with the server
};

// Echoes every byte until EOF, then closes.
inline void Echo(int fd) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::send(fd, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
      if (w <= 0) return;
      off += w;
    }
  }
}

// A UDP echo on loopback, until destroyed.
class UdpEcho {
 public:
  UdpEcho() {
    fd_ = BoundSocket(SOCK_DGRAM, port_);
    thread_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_.Get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0 || stop_) return;
        ::sendto(fd_.Get(), buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    ::shutdown(fd_.Get(), SHUT_RDWR);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tavrio::proxycore::testing
