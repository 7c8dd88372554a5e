// Real TUN devices in two network namespaces joined by a veth pair: the
// engine carries ping and a TCP stream between the tunnel addresses.
// Needs root (label "root"); every namespace is created here and removed on
// every path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "conn/linux_bind.h"
#include "crypto/x25519.h"
#include "device/device.h"
#include "device/keys.h"
#include "tun/linux_tun.h"

namespace tavrio {
namespace {

// Gives back the raw status from std::system, so 0 means the shell ran and the command succeeded.
// The output is discarded, which leaves the callers' checks as the only sign of a failure.
int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Runs fn on a fresh thread that has entered namespace `ns`; threads it
// starts (the device's workers) stay in that namespace.
template <typename F>
void InNetns(const std::string& ns, F&& fn) {
  // setns with CLONE_NEWNET moves only the calling thread, so a throwaway thread keeps the test's
  // own thread in its original namespace. The join below makes capturing by reference valid.
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    // A failed ASSERT here returns from the lambda only: fn is skipped, the failure is recorded
    // and the caller carries on, so callers check their results afterwards.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    fn();
  });
  t.join();
}

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns before the names are set, so TearDown, which still runs, finds them empty
    // and deletes nothing.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // At most five digits, e.g. pid 1234567 gives 34567, which keeps "veA" + id well under the 15
    // characters Linux allows for an interface name.
    const std::string id = std::to_string(::getpid() % 100000);
    nsA_ = "d1engA" + id;
    nsB_ = "d1engB" + id;
    ASSERT_EQ(Sh("ip netns add " + nsA_), 0);
    ASSERT_EQ(Sh("ip netns add " + nsB_), 0);
    ASSERT_EQ(Sh("ip link add veA" + id + " netns " + nsA_ + " type veth peer name veB" + id + " netns " + nsB_), 0);
    ASSERT_EQ(Sh("ip -n " + nsA_ + " addr add 10.201.0.1/24 dev veA" + id), 0);
    ASSERT_EQ(Sh("ip -n " + nsB_ + " addr add 10.201.0.2/24 dev veB" + id), 0);
    for (const auto& [ns, dev] : {std::pair{nsA_, "veA" + id}, std::pair{nsB_, "veB" + id}}) {
      ASSERT_EQ(Sh("ip -n " + ns + " link set lo up"), 0);
      ASSERT_EQ(Sh("ip -n " + ns + " link set " + dev + " up"), 0);
    }
  }
  void TearDown() override {
    // Devices close before the namespaces go, because an open socket would keep a namespace alive
    // after its name is deleted.
    if (devA_) devA_->Close();
    if (devB_) devB_->Close();
    if (!nsA_.empty()) Sh("ip netns del " + nsA_);
    if (!nsB_.empty()) Sh("ip netns del " + nsB_);
  }

  // Creates the TUN device and the engine inside `ns` and configures it.
  std::unique_ptr<device::Device> StartEngine(const std::string& ns, const std::string& ifname, const std::string& uapi) {
    std::unique_ptr<device::Device> dev;
    // Sockets and TUN interfaces belong to the namespace of the thread that creates them, so the
    // whole setup runs inside `ns`. If the TUN cannot be created, dev stays null.
    InNetns(ns, [&] {
      auto tun = tun::CreateTUN({ifname, 1420});
      ASSERT_TRUE(tun.ok()) << tun.error().Text();
      dev = device::Device::NewDevice(std::shared_ptr<tun::Device>(std::move(*tun)),
                                      std::shared_ptr<conn::Bind>(conn::NewLinuxBind()), device::Logger());
      ASSERT_TRUE(dev->IpcSet(uapi).ok());
      ASSERT_TRUE(dev->Up().ok());
    });
    return dev;
  }

  std::string nsA_, nsB_;
  std::unique_ptr<device::Device> devA_, devB_;
};

TEST_F(NetnsTest, PingAndTcpStreamThroughTheTunnel) {
  using device::KeyToHex;
  const device::Key skA = crypto::NewPrivateKey(), skB = crypto::NewPrivateKey();
  const std::string awg = "jc=3\njmin=20\njmax=60\ns1=11\ns2=13\ns4=8\nh1=111-222\nh2=333\nh3=444\nh4=555-666\n";
  devA_ = StartEngine(nsA_, "awgA", "private_key=" + KeyToHex(skA) + "\nlisten_port=51820\n" + awg + "public_key=" +
                                         KeyToHex(crypto::X25519Base(skB)) +
                                         "\nendpoint=10.201.0.2:51821\nallowed_ip=10.0.0.2/32\n\n");
  // B is given no endpoint for A, so A has to speak first; B learns the address from A's
  // authenticated packets.
  devB_ = StartEngine(nsB_, "awgB", "private_key=" + KeyToHex(skB) + "\nlisten_port=51821\n" + awg + "public_key=" +
                                         KeyToHex(crypto::X25519Base(skA)) + "\nallowed_ip=10.0.0.1/32\n\n");
  ASSERT_TRUE(devA_ && devB_);
  // The interface exists only once its engine has started. The /24 also provides the route to the
  // other tunnel address.
  ASSERT_EQ(Sh("ip -n " + nsA_ + " addr add 10.0.0.1/24 dev awgA"), 0);
  ASSERT_EQ(Sh("ip -n " + nsB_ + " addr add 10.0.0.2/24 dev awgB"), 0);
  ASSERT_EQ(Sh("ip -n " + nsA_ + " link set awgA up"), 0);
  ASSERT_EQ(Sh("ip -n " + nsB_ + " link set awgB up"), 0);

  // ping succeeds if at least one of the three requests is answered. The first one also sets off
  // the handshake.
  EXPECT_EQ(Sh("ip netns exec " + nsA_ + " ping -c 3 -i 0.2 -W 3 10.0.0.2"), 0);

  // A TCP stream of 8 MiB from A to B, checked byte for byte.
  constexpr size_t kBytes = 8 << 20;
  int listener = -1;
  // The socket stays tied to B's namespace after this thread ends, so the server thread can accept
  // on it from outside.
  InNetns(nsB_, [&] {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5001);
    inet_pton(AF_INET, "10.0.0.2", &a.sin_addr);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
  });
  ASSERT_GE(listener, 0);
  size_t received = 0;
  bool intact = true;
  std::thread server([&] {
    int c = ::accept(listener, nullptr, nullptr);
    // Shutting down the listener makes a waiting accept fail, so the thread ends even if the
    // client never connected.
    if (c < 0) return;
    std::vector<uint8_t> buf(65536);
    for (;;) {
      const ssize_t n = ::read(c, buf.data(), buf.size());
      if (n <= 0) break;
      // Reads split the stream anywhere, so the expected value follows the absolute position: byte
      // 100 must be 700 mod 256 = 188.
      for (ssize_t i = 0; i < n; ++i) intact &= buf[i] == static_cast<uint8_t>((received + i) * 7);
      received += static_cast<size_t>(n);
    }
    ::close(c);
  });
  InNetns(nsA_, [&] {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5001);
    inet_pton(AF_INET, "10.0.0.2", &a.sin_addr);
    // On Linux the send timeout bounds connect as well as write, so a dead tunnel fails the test
    // instead of hanging it.
    timeval tv{20, 0};
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::vector<uint8_t> data(kBytes);
    for (size_t i = 0; i < kBytes; ++i) data[i] = static_cast<uint8_t>(i * 7);
    size_t off = 0;
    while (off < kBytes) {
      // A write may take only part of the data. An error or timeout ends the loop, and the byte
      // count below then falls short.
      const ssize_t n = ::write(s, data.data() + off, kBytes - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(s);
  });
  ::shutdown(listener, SHUT_RDWR);
  // received and intact are plain variables written by the server thread, so they may be read only
  // after this join.
  server.join();
  ::close(listener);
  EXPECT_EQ(received, kBytes);
  EXPECT_TRUE(intact);
}

}  // namespace
}  // namespace tavrio
