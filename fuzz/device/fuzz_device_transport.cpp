// Authenticated transport messages with arbitrary content: a real session
// between two in-memory devices, and each input sealed as the sender would
// seal it, so the receive path past decryption is what gets exercised
// (inner IP parsing, the allowed-source check, batching and the TUN write)
// instead of stopping at the tag as random datagrams do. The first input
// byte picks a variant: bit 0 replays the previous counter (the replay
// window must drop it), bit 1 sends the message to the other session index
// (an unknown receiver), the rest is the inner packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "conn/memory_bind.h"
#include "crypto/aead.h"
#include "crypto/x25519.h"
#include "device/device.h"
#include "device/keypair.h"
#include "device/keys.h"
#include "device/messages.h"
#include "device/peer.h"
#include "tun/memory_device.h"

using namespace tavrio;

namespace {

struct Fixture {
  ManualClock clock;
  conn::MemoryNetwork net;
  std::shared_ptr<tun::MemoryDevice> tun = std::make_shared<tun::MemoryDevice>();
  std::unique_ptr<device::Device> sender, receiver;
  std::shared_ptr<device::Keypair> keypair;  // the sender's side of the session
  conn::Endpoint src = *conn::Endpoint::Parse("127.0.0.1:40001");
  uint64_t lastCounter = 0;

  Fixture() {
    auto make = [&](std::shared_ptr<tun::Device> t) {
      return device::Device::NewDevice(std::move(t), std::shared_ptr<conn::Bind>(net.NewBind()), device::Logger(),
                                       device::Device::Options{&clock, 1});
    };
    sender = make(std::make_shared<tun::MemoryDevice>());
    receiver = make(tun);
    device::Key ska{}, skb{};
    for (int i = 0; i < 32; ++i) {
      ska[i] = static_cast<uint8_t>(i + 1);
      skb[i] = static_cast<uint8_t>(0x80 + i);
    }
    const auto pka = crypto::X25519Base(ska), pkb = crypto::X25519Base(skb);
    (void)sender->IpcSet("private_key=" + device::KeyToHex(ska) + "\npublic_key=" + device::KeyToHex(pkb) +
                         "\nallowed_ip=0.0.0.0/0\n\n");
    (void)receiver->IpcSet("private_key=" + device::KeyToHex(skb) + "\npublic_key=" + device::KeyToHex(pka) +
                           "\nendpoint=127.0.0.1:40001\nallowed_ip=10.0.0.0/8\nallowed_ip=fd00::/8\n\n");
    auto toReceiver = sender->LookupPeer(pkb);
    auto toSender = receiver->LookupPeer(pka);
    toReceiver->Start();
    toSender->Start();
    auto init = sender->createMessageInitiation(toReceiver);
    auto p = init ? receiver->consumeMessageInitiation(*init) : nullptr;
    auto resp = p ? receiver->createMessageResponse(p) : Result<device::MessageResponse>(Error("no peer"));
    if (!p || !resp || !receiver->beginSymmetricSession(p).ok() || !sender->consumeMessageResponse(*resp) ||
        !sender->beginSymmetricSession(toReceiver).ok()) {
      std::abort();
    }
    keypair = toReceiver->CurrentKeypair();
    if (!keypair) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture();
  if (size == 0 || size - 1 > static_cast<size_t>(device::kMaxContentSize)) return 0;
  const uint8_t variant = data[0];
  const size_t plain = size - 1;
  std::vector<uint8_t> msg(device::kMessageTransportHeaderSize + plain + crypto::kAeadTagSize);
  const uint64_t counter = (variant & 1) ? f->lastCounter : f->keypair->sendNonce.fetch_add(1);
  f->lastCounter = counter;
  const uint32_t receiver = (variant & 2) ? f->keypair->localIndex : f->keypair->remoteIndex;
  device::PutLE32(msg.data(), device::kMessageTransportType);
  device::PutLE32(msg.data() + 4, receiver);
  device::PutLE64(msg.data() + 8, counter);
  crypto::ChaChaPolySeal(msg.data() + device::kMessageTransportHeaderSize, f->keypair->send.data(), counter,
                         std::span<const uint8_t>(data + 1, plain), {}, crypto::AeadBackend::kOpenSSL);
  f->receiver->ProcessDatagramForTest(msg, f->src);
  while (f->tun->TakeWritten(std::chrono::milliseconds(0))) {
  }
  return 0;
}
