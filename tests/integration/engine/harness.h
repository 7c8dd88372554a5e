// Two engine devices in one process: in-memory TUN devices on the local
// side and real loopback UDP sockets on the network side, joined through a
// UDP relay on 127.0.0.1 that records every datagram and can drop, replay
// or inject datagrams and change the address it forwards from (roaming).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conn/linux/bind_options.h"
#include "conn/linux_bind.h"
#include "crypto/x25519.h"
#include "device/device.h"
#include "device/keys.h"
#include "device/peer.h"
#include "tun/memory_device.h"

namespace tavrio::enginetest {

using namespace std::chrono_literals;

inline int UdpSocket(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

struct Datagram {
  bool toB;  // direction: A -> B when true
  std::vector<uint8_t> bytes;
};

class Relay {
 public:
  Relay() {
    a_ = UdpSocket(&portA_);
    b_ = UdpSocket(&portB_);
    ::pipe(stop_);
  }
  ~Relay() {
    Stop();
    ::close(a_);
    ::close(b_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  // The port device A should use as B's endpoint.
  uint16_t PortForA() const { return portA_; }
  void Start(uint16_t bPort) {
    bPort_ = bPort;
    thread_ = std::thread([this] { run(); });
  }
  void Stop() {
    if (!thread_.joinable()) return;
    char x = 0;
    (void)::write(stop_[1], &x, 1);
    thread_.join();
  }
  // Datagrams for which `drop` returns true are recorded but not forwarded.
  void SetDrop(std::function<bool(const Datagram&)> drop) {
    std::lock_guard l(mu_);
    drop_ = std::move(drop);
  }
  std::vector<Datagram> Log() {
    std::lock_guard l(mu_);
    return log_;
  }
  void ClearLog() {
    std::lock_guard l(mu_);
    log_.clear();
  }
  // Sends raw bytes to B as if from A (through the B-facing socket).
  void InjectToB(const std::vector<uint8_t>& bytes) {
    auto to = Loopback(bPort_);
    std::lock_guard l(mu_);
    ::sendto(b_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Replaces the B-facing socket: B then sees A at a new address.
  uint16_t Roam() {
    uint16_t port = 0;
    int fresh = UdpSocket(&port);
    std::lock_guard l(mu_);
    old_.push_back(b_);
    b_ = fresh;
    char x = 1;
    (void)::write(stop_[1], &x, 1);  // re-poll with the new socket
    return port;
  }
  // Waits until `pred` holds for the log.
  bool WaitFor(std::function<bool(const std::vector<Datagram>&)> pred, std::chrono::milliseconds timeout = 3s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (pred(Log())) return true;
      std::this_thread::sleep_for(5ms);
    }
    return pred(Log());
  }

 private:
  void run() {
    uint8_t buf[65536];
    for (;;) {
      int b;
      std::vector<int> olds;
      {
        std::lock_guard l(mu_);
        b = b_;
        olds = old_;
      }
      std::vector<pollfd> fds = {{a_, POLLIN, 0}, {b, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      for (int o : olds) fds.push_back({o, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) <= 0) continue;
      if (fds[2].revents) {
        char x = 0;
        (void)::read(stop_[0], &x, 1);
        if (x == 0) return;
        continue;
      }
      for (size_t i = 0; i < fds.size(); ++i) {
        if (i == 2 || !(fds[i].revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fds[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        Datagram d{i == 0, std::vector<uint8_t>(buf, buf + n)};
        std::lock_guard l(mu_);
        log_.push_back(d);
        if (drop_ && drop_(d)) continue;
        if (i == 0) {
          aAddr_ = from;
          haveA_ = true;
          auto to = Loopback(bPort_);
          ::sendto(b_, buf, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        } else if (haveA_) {
          ::sendto(a_, buf, n, 0, reinterpret_cast<sockaddr*>(&aAddr_), sizeof aAddr_);
        }
      }
    }
  }

  int a_ = -1, b_ = -1;
  std::vector<int> old_;
  uint16_t portA_ = 0, portB_ = 0, bPort_ = 0;
  int stop_[2] = {-1, -1};
  std::mutex mu_;
  std::function<bool(const Datagram&)> drop_;
  std::vector<Datagram> log_;
  sockaddr_in aAddr_{};
  bool haveA_ = false;
  std::thread thread_;
};

class LogCapture {
 public:
  device::Logger Logger() {
    auto sink = [this](std::string_view m) {
      std::lock_guard l(mu_);
      lines_.emplace_back(m);
    };
    return device::Logger(sink, sink);
  }
  size_t Count(const std::string& needle) {
    std::lock_guard l(mu_);
    return static_cast<size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& s) { return s.find(needle) != std::string::npos; }));
  }
  std::vector<std::string> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  bool WaitFor(const std::string& needle, size_t atLeast = 1, std::chrono::milliseconds timeout = 3s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (Count(needle) >= atLeast) return true;
      std::this_thread::sleep_for(5ms);
    }
    return Count(needle) >= atLeast;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Node {
  device::Key sk = crypto::NewPrivateKey();
  device::Key pk = crypto::X25519Base(sk);
  std::shared_ptr<tun::MemoryDevice> tun = std::make_shared<tun::MemoryDevice>("mem", 1420);
  LogCapture log;
  std::unique_ptr<device::Device> dev;

  // `bindBatch`: datagrams per receive call (0: the bind's default).
  void Create(Clock* clock = nullptr, int workers = 2, bool inlineCrypto = false, size_t bindBatch = 0) {
    conn::LinuxBindOptions o;
    if (bindBatch > 0) o.batchSize = bindBatch;
    dev = device::Device::NewDevice(tun, std::shared_ptr<conn::Bind>(conn::NewLinuxBindWithOptions(std::move(o))),
                                    log.Logger(), device::Device::Options{clock, workers, inlineCrypto});
  }
};

// An IPv4/UDP packet from 10.0.0.<src> to 10.0.0.<dst> with `payload` bytes.
inline std::vector<uint8_t> Packet(uint8_t src, uint8_t dst, size_t payload, uint8_t fill = 0xab) {
  std::vector<uint8_t> p(28 + payload, fill);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  const uint8_t s[4] = {10, 0, 0, src}, d[4] = {10, 0, 0, dst};
  std::copy(s, s + 4, p.begin() + 12);
  std::copy(d, d + 4, p.begin() + 16);
  return p;
}

inline uint32_t TypeAt(const std::vector<uint8_t>& d, size_t off) {
  return uint32_t{d[off]} | uint32_t{d[off + 1]} << 8 | uint32_t{d[off + 2]} << 16 | uint32_t{d[off + 3]} << 24;
}

// Device A (initiator, knows B's endpoint through the relay) and device B
// (learns A's address from the handshake).
class Pair {
 public:
  // `tunB`, when given, is B's TUN device; `bindBatch` as for Node::Create.
  explicit Pair(Clock* clock = nullptr, int workersB = 2, int workersA = 2, bool inlineCrypto = false,
                std::shared_ptr<tun::MemoryDevice> tunB = nullptr, size_t bindBatch = 0) {
    if (tunB) b.tun = std::move(tunB);
    a.Create(clock, workersA, inlineCrypto, bindBatch);
    b.Create(clock, workersB, inlineCrypto, bindBatch);
  }
  ~Pair() {
    relay.Stop();
    if (a.dev) a.dev->Close();
    if (b.dev) b.dev->Close();
  }
  // Configures both ends with `awgA` / `awgB` device lines and raises them.
  ::testing::AssertionResult Start(const std::string& awgA = "", const std::string& awgB = "") {
    using device::KeyToHex;
    auto st = b.dev->IpcSet("private_key=" + KeyToHex(b.sk) + "\nlisten_port=0\n" + awgB + "public_key=" + KeyToHex(a.pk) +
                            "\nallowed_ip=10.0.0.1/32\n\n");
    if (!st) return ::testing::AssertionFailure() << "B: " << st.error().Text();
    if (auto up = b.dev->Up(); !up) return ::testing::AssertionFailure() << "B up: " << up.error().Text();
    relay.Start(b.dev->ListenPort());
    st = a.dev->IpcSet("private_key=" + KeyToHex(a.sk) + "\nlisten_port=0\n" + awgA + "public_key=" + KeyToHex(b.pk) +
                       "\nendpoint=127.0.0.1:" + std::to_string(relay.PortForA()) + "\nallowed_ip=10.0.0.2/32\n\n");
    if (!st) return ::testing::AssertionFailure() << "A: " << st.error().Text();
    if (auto up = a.dev->Up(); !up) return ::testing::AssertionFailure() << "A up: " << up.error().Text();
    return ::testing::AssertionSuccess();
  }
  // Sends one packet A -> B and checks it arrives byte for byte.
  bool AtoB(size_t payload, std::chrono::milliseconds timeout = 3s, uint8_t fill = 0xab) {
    auto p = Packet(1, 2, payload, fill);
    a.tun->Inject(p);
    auto got = b.tun->TakeWritten(timeout);
    return got && *got == p;
  }
  bool BtoA(size_t payload, std::chrono::milliseconds timeout = 3s) {
    auto p = Packet(2, 1, payload);
    b.tun->Inject(p);
    auto got = a.tun->TakeWritten(timeout);
    return got && *got == p;
  }

  Node a, b;
  Relay relay;
};

}  // namespace tavrio::enginetest
