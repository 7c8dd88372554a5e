// A NETLINK_ROUTE socket (libmnl) for request/answer exchanges. The socket
// belongs to the network namespace of the thread that opened it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"

struct mnl_socket;
struct nlmsghdr;

namespace tavrio::netcfg {

class NetlinkSocket {
 public:
  // Called for every answer message; return false to stop early.
  using Handler = std::function<void(const nlmsghdr*)>;

  [[nodiscard]] static Result<std::unique_ptr<NetlinkSocket>> Open(unsigned groups = 0);
  ~NetlinkSocket();

  // Sends the request (sequence number and port are filled in here) and reads
  // answers until the dump ends or the acknowledgement arrives. A negative
  // acknowledgement becomes a SysError with its errno. Serialised internally.
  [[nodiscard]] Status Request(nlmsghdr* req, const char* what, const Handler& onMessage);

  int FD() const;
  mnl_socket* Raw() const { return sock_; }

 private:
  explicit NetlinkSocket(mnl_socket* s);
  mnl_socket* sock_;
  unsigned portid_;
  unsigned seq_;
  std::mutex mu_;
  std::vector<char> buf_;
};

}  // namespace tavrio::netcfg
