// Arbitrary datagrams into a configured device, through the whole receive
// path (Salamander, classification, handshake and transport handling). The
// first input byte picks one of a few obfuscation configurations.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "conn/memory_bind.h"
#include "crypto/x25519.h"
#include "device/device.h"
#include "device/keys.h"
#include "device/peer.h"
#include "tun/memory_device.h"

using namespace tavrio;

namespace {

// All three devices share one clock, one in-memory network and one TUN, and nothing here advances
// the clock.
struct Fixture {
  ManualClock clock;
  conn::MemoryNetwork net;
  std::shared_ptr<tun::MemoryDevice> tun = std::make_shared<tun::MemoryDevice>();
  std::unique_ptr<device::Device> dev[3];
  conn::Endpoint src = *conn::Endpoint::Parse("127.0.0.1:40001");

  Fixture() {
    device::Key sk{}, peerSk{};
    // Fixed key bytes, 1 to 32 and 0x80 to 0x9f, give every run the same identities.
    for (int i = 0; i < 32; ++i) {
      sk[i] = static_cast<uint8_t>(i + 1);
      peerSk[i] = static_cast<uint8_t>(0x80 + i);
    }
    const std::string common = "private_key=" + device::KeyToHex(sk);
    const std::string peer = "public_key=" + device::KeyToHex(crypto::X25519Base(peerSk)) +
                             "\nendpoint=127.0.0.1:40001\nallowed_ip=10.0.0.0/8\nallowed_ip=fd00::/8\n\n";
    // Each entry opens with the newline that ends the private_key line, so device settings land
    // before the peer block.
    const std::string awg[3] = {
        "\n",
        "\ns1=5\ns2=6\ns3=7\ns4=8\nh1=10-20\nh2=30-40\nh3=50-60\nh4=70-80\n",
        "\nobfs_psk=" + std::string(64, 'c') + "\n",
    };
    for (int i = 0; i < 3; ++i) {
      dev[i] = device::Device::NewDevice(tun, std::shared_ptr<conn::Bind>(net.NewBind()), device::Logger(),
                                         device::Device::Options{&clock, 1});
      (void)dev[i]->IpcSet(common + awg[i] + peer);
      // The lookup uses the public key written in the peer block, so IpcSet has to run first.
      dev[i]->LookupPeer(crypto::X25519Base(peerSk))->Start();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once per process, so device state carries over between inputs.
  static Fixture* f = new Fixture();
  if (size == 0) return 0;
  // A first byte of 7 picks dev[1]; a one-byte input delivers an empty datagram.
  f->dev[data[0] % 3]->ProcessDatagramForTest(std::span<const uint8_t>(data + 1, size - 1), f->src);
  // Drains the shared TUN without waiting, so packets don't pile up across inputs.
  while (f->tun->TakeWritten(std::chrono::milliseconds(0))) {
  }
  return 0;
}
