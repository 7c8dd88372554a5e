// ChangeNotifier over rtnetlink multicast groups (links, IPv4/IPv6 addresses
// and routes). One reader thread per notifier; it belongs to the network
// namespace of the thread that called Start().
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "base/unique_fd.h"
#include "netcfg/callback_registry.h"
#include "netcfg/change_notifier.h"
#include "netcfg/linux/netlink_socket.h"

namespace tavrio::netcfg {

class NetlinkNotifier final : public ChangeNotifier {
 public:
  [[nodiscard]] static Result<std::shared_ptr<NetlinkNotifier>> Start();
  ~NetlinkNotifier() override;

  uint64_t Add(Callback cb) override { return registry_.Add(std::move(cb)); }
  void Remove(uint64_t id) override { registry_.Remove(id); }

 private:
  NetlinkNotifier(std::unique_ptr<NetlinkSocket> s, UniqueFd wakeFd);
  void run();
  std::unique_ptr<NetlinkSocket> sock_;
  UniqueFd wakeFd_;
  CallbackRegistry registry_;
  std::thread thread_;
};

}  // namespace tavrio::netcfg
