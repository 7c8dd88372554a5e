// The configuration stream protocol over a real socket pair.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "conn/memory_bind.h"
#include "device/device.h"
#include "ipc/conn.h"
#include "ipc/ipc_error.h"
#include "tun/memory_device.h"

namespace tavrio {
namespace {

class IpcHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dev_ = device::Device::NewDevice(std::make_shared<tun::MemoryDevice>(), std::shared_ptr<conn::Bind>(net_.NewBind()),
                                     device::Logger(), device::Device::Options{nullptr, 1});
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client_ = fds[0];
    server_ = ipc::NewFdConn(fds[1]);
    thread_ = std::thread([this] { dev_->IpcHandle(*server_); });
  }
  void TearDown() override {
    ::close(client_);
    thread_.join();
    dev_->Close();
  }
  void Send(const std::string& s) { ASSERT_EQ(::send(client_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }
  // Reads until the reply's terminating empty line.
  std::string Reply() {
    std::string out;
    char c;
    while (out.size() < 2 || out.compare(out.size() - 2, 2, "\n\n") != 0) {
      if (::read(client_, &c, 1) != 1) break;
      out.push_back(c);
    }
    return out;
  }

  conn::MemoryNetwork net_;
  std::unique_ptr<device::Device> dev_;
  int client_ = -1;
  std::unique_ptr<ipc::Conn> server_;
  std::thread thread_;
};

TEST_F(IpcHandleTest, RequestsOnOneConnection) {
  struct Step {
    std::string request, reply;
  };
  const Step steps[] = {
      {"get=1\n\n", "h1=1\nh2=2\nh3=3\nh4=4\nerrno=0\n\n"},
      {"set=1\njc=2\njmin=3\njmax=4\n\n", "errno=0\n\n"},
      {"get=1\n\n", "jc=2\njmin=3\njmax=4\nh1=1\nh2=2\nh3=3\nh4=4\nerrno=0\n\n"},
      // "get=1" must be followed by the empty line at once.
      {"get=1\nx", "errno=-22\n\n"},
      {"get=1\n\n", "jc=2\njmin=3\njmax=4\nh1=1\nh2=2\nh3=3\nh4=4\nerrno=0\n\n"},
      // A failing set stops at its bad line; what follows is read as the
      // next request, here the empty line, which ends the connection.
      {"set=1\nnoequals\n\n", "errno=-71\n\n"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.request);
    Send(s.request);
    EXPECT_EQ(Reply(), s.reply);
  }
  char c;
  EXPECT_EQ(::read(client_, &c, 1), 0);
}

TEST_F(IpcHandleTest, UnknownOperationClosesTheConnection) {
  Send("frobnicate=1\n");
  char c;
  EXPECT_EQ(::read(client_, &c, 1), 0);
}

}  // namespace
}  // namespace tavrio
