// The device's configuration socket: a Unix socket "<dir>/<tunnel>.sock",
// mode 0600 (only the user running the tunnel may connect), in a 0755 folder.
// It is created in a private 0700 folder and renamed into place, never
// reachable with a wider mode; the process umask is not touched.
// Connections are served one task each by the handler; Close stops accepting,
// ends every open connection, waits for their tasks and removes the socket.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "ipc/conn.h"

namespace tavrio::tunnelservice {

inline constexpr const char* kSocketDirectory = "/run/amneziawg";

class UAPIListener {
 public:
  using Handler = std::function<void(ipc::Conn&)>;

  [[nodiscard]] static Result<std::unique_ptr<UAPIListener>> Listen(const std::string& dir, const std::string& name);
  ~UAPIListener();

  const std::string& Path() const { return path_; }
  // Starts the accepting task.
  void Serve(Handler h);
  void Close();

 private:
  UAPIListener(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  void acceptLoop();

  UniqueFd fd_;
  std::string path_;
  Handler handler_;
  std::thread acceptor_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

}  // namespace tavrio::tunnelservice
