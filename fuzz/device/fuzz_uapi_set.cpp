// Arbitrary configuration text into a device's set operation, followed by a
// get; the device must answer every input with a value or an error.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "conn/memory_bind.h"
#include "device/device.h"
#include "tun/memory_device.h"

using namespace tavrio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static conn::MemoryNetwork* net = new conn::MemoryNetwork();
  static device::Device* dev =
      device::Device::NewDevice(std::make_shared<tun::MemoryDevice>(), std::shared_ptr<conn::Bind>(net->NewBind()),
                                device::Logger(), device::Device::Options{nullptr, 1})
          .release();
  (void)dev->IpcSet(std::string(reinterpret_cast<const char*>(data), size));
  (void)dev->IpcGet();
  // Start every input from a clean device.
  (void)dev->IpcSet("replace_peers=true\nprivate_key=" + std::string(64, '0') +
                    "\nh1=1\nh2=2\nh3=3\nh4=4\nobfs_psk=" + std::string(64, '0') + "\n\n");
  return 0;
}
