// Device life cycle against an in-memory TUN device: MTU handling and TUN
// events.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "conn/memory_bind.h"
#include "device/device.h"
#include "tun/memory_device.h"

namespace tavrio::device {
namespace {

// Collects the device's log lines. The logger keeps a pointer to this object, so it must be
// declared before the device and outlive it; the mutex lets other threads log while a test
// searches.
struct Lines {
  std::mutex mu;
  std::vector<std::string> v;
  Logger logger() {
    auto sink = [this](std::string_view m) {
      std::lock_guard l(mu);
      v.emplace_back(m);
    };
    return Logger(sink, sink);
  }
  // Polls for an exact line for about three seconds (300 times 10 ms). Lines are never removed, so
  // one logged before the call counts too. The lock is dropped before sleeping so that the sink
  // can append.
  bool WaitFor(const std::string& s) {
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard l(mu);
        if (std::find(v.begin(), v.end(), s) != v.end()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST(Device, MtuFallbackEventsAndCap) {
  conn::MemoryNetwork net;
  auto tun = std::make_shared<tun::MemoryDevice>("mtu0", 1500);
  // Set before the device is created, so that its first MTU query already fails and it falls back
  // to 1420.
  tun->FailMTU(Error("no such device"));
  Lines lines;
  auto dev = Device::NewDevice(tun, std::shared_ptr<conn::Bind>(net.NewBind()), lines.logger(), Device::Options{nullptr, 1});
  EXPECT_EQ(dev->MTU(), 1420);
  EXPECT_TRUE(lines.WaitFor("Trouble determining MTU, assuming default: no such device"));
  tun->FailMTU(Error());
  tun->SetMTU(9000);
  EXPECT_TRUE(lines.WaitFor("MTU updated: 1984 (too large, capped at 1984)"));
  // Read only after the log line has appeared, since the device handles the TUN event on its own
  // time.
  EXPECT_EQ(dev->MTU(), 1984);
  tun->SetMTU(1280);
  EXPECT_TRUE(lines.WaitFor("MTU updated: 1280"));
  // Link events raise and lower the device.
  tun->SetUp(true);
  EXPECT_TRUE(lines.WaitFor("Interface up requested"));
  EXPECT_TRUE(lines.WaitFor("Interface state was Down, requested Up, now Up"));
  tun->SetUp(false);
  EXPECT_TRUE(lines.WaitFor("Interface state was Up, requested Down, now Down"));
  dev->Close();
  EXPECT_TRUE(lines.WaitFor("Device closed"));
  dev->Wait();
}

TEST(Device, TunFailureClosesTheDevice) {
  conn::MemoryNetwork net;
  auto tun = std::make_shared<tun::MemoryDevice>();
  Lines lines;
  auto dev = Device::NewDevice(tun, std::shared_ptr<conn::Bind>(net.NewBind()), lines.logger(), Device::Options{nullptr, 1});
  ASSERT_TRUE(dev->Up().ok());
  // The TUN device going away ends the reader, which closes the device.
  (void)tun->Close();
  // Nothing here calls dev->Close(), so this returns only if the reader's end closes the device.
  dev->Wait();
  EXPECT_TRUE(dev->IsClosed());
  EXPECT_TRUE(lines.WaitFor("Device closed"));
}

}  // namespace
}  // namespace tavrio::device
