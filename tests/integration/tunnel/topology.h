// The namespaces of the tunnel tests: a "client" namespace whose veth
// "physical" interface phy0 (10.77.0.2/24, default route metric 25) reaches a
// "server" namespace (wan0, 10.77.0.1/24), plus a second physical interface
// alt0 in the client (10.78.0.2/24, default route metric 200) whose peer end
// alt0p stays inside, or, with Uplinks::Two, is the server's wan1
// (10.78.0.1/24): a second way to the server, whose endpoint address is then
// 10.79.0.1 on its loopback, reachable over either link (the client's
// configurations name it). Keys are fresh per topology.
// Everything goes with the namespaces.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "conf/key.h"
#include "crypto/x25519.h"
#include "platform/files.h"
#include "unit/netcfg/netns.h"
#include "unit/netcfg/temp_dir.h"

namespace tavrio::testing {

struct KeyPair {
  conf::Key priv, pub;
  static KeyPair New() {
    KeyPair k;
    k.priv = conf::Key(crypto::NewPrivateKey());
    k.pub = k.priv.Public();
    return k;
  }
};

// Starts a program with standard output and error into `log`; its process
// id, or -1.
inline pid_t Spawn(std::vector<std::string> args, const std::string& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

class Topology {
 public:
  enum class Uplinks { One, Two };

  explicit Topology(Uplinks uplinks = Uplinks::One) {
    AddPhysicalLink();
    if (uplinks == Uplinks::Two) {
      client_.Ip("link add alt0 type veth peer name wan1");
      Sh("ip -n " + client_.Name() + " link set wan1 netns " + server_.Name());
      server_.Ip("addr add 10.78.0.1/24 dev wan1");
      server_.Ip("link set wan1 up");
      server_.Ip("addr add 10.79.0.1/32 dev lo");
      endpoint_ = "10.79.0.1";
    } else {
      client_.Ip("link add alt0 type veth peer name alt0p");
      client_.Ip("link set alt0p up");
    }
    client_.Ip("addr add 10.78.0.2/24 dev alt0");
    client_.Ip("link set alt0 up");
    client_.Ip("route add default via 10.78.0.1 dev alt0 metric 200");
    serverKeys = KeyPair::New();
    clientKeys = KeyPair::New();
  }
  ~Topology() { StopServer(); }

  // phy0 and its peer wan0 with their addresses and the client's default
  // route over it (metric 25): made at the start, and again by a test that
  // deleted phy0 (which takes wan0 with it).
  void AddPhysicalLink() {
    client_.Ip("link add phy0 type veth peer name wan0");
    Sh("ip -n " + client_.Name() + " link set wan0 netns " + server_.Name());
    client_.Ip("addr add 10.77.0.2/24 dev phy0");
    client_.Ip("link set phy0 up");
    server_.Ip("addr add 10.77.0.1/24 dev wan0");
    server_.Ip("link set wan0 up");
    client_.Ip("route add default via 10.77.0.1 dev phy0 metric 25");
  }

  Netns& Client() { return client_; }
  Netns& Server() { return server_; }
  const TempDir& Dir() const { return dir_; }

  // The server also carries fd66::1/64 and routes fd66::2 to the client.
  // `extra` goes into its [Interface] (AWG settings both ends share).
  std::string ServerConfig(const std::string& extra = "") const {
    return "[Interface]\nPrivateKey = " + serverKeys.priv.Base64() +
           "\nListenPort = 51820\nAddress = 10.66.0.1/24, fd66::1/64\n" + extra + "\n[Peer]\nPublicKey = " +
           clientKeys.pub.Base64() + "\nAllowedIPs = 10.66.0.2/32, fd66::2/128\n";
  }
  std::string ClientConfig(const std::string& allowed = "0.0.0.0/0", const std::string& extra = "",
                           const std::string& address = "10.66.0.2/32", int mtu = 1380) const {
    return "[Interface]\nPrivateKey = " + clientKeys.priv.Base64() + "\nAddress = " + address +
           "\nDNS = 10.66.0.1, corp.example\nMTU = " + std::to_string(mtu) + "\n" + extra +
           "\n[Peer]\nPublicKey = " + serverKeys.pub.Base64() + "\nEndpoint = " + endpoint_ + ":51820\nAllowedIPs = " +
           allowed + "\nPersistentKeepalive = 1\n";
  }

  // Runs awg-tunnel as the server inside the server namespace.
  bool StartServer(const std::string& binary, const std::string& extra = "") {
    std::string conf = dir_ / "srv0.conf";
    std::ofstream(conf) << ServerConfig(extra);
    server_pid_ = Spawn({"/usr/sbin/ip", "netns", "exec", server_.Name(), binary, "up", conf, "--name", "tvf-srv0",
                         "--journal", dir_ / "srv0.journal", "--socket-dir", dir_ / "srv-run"},
                        dir_ / "server.log");
    if (server_pid_ <= 0) return false;
    for (int i = 0; i < 100; ++i) {
      if (server_.Ip("link show tvf-srv0 up") == 0 && server_.IpOut("addr show dev tvf-srv0").find("10.66.0.1") != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Stops the server cleanly; its exit status, or -1 when none ran.
  int StopServer() {
    if (server_pid_ <= 0) return -1;
    kill(server_pid_, SIGTERM);
    int status = 0;
    waitpid(server_pid_, &status, 0);
    server_pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  }
  std::string ServerLog() const {
    return platform::ReadFile(dir_ / "server.log").value_or("");
  }

  KeyPair serverKeys, clientKeys;

 private:
  Netns client_, server_;
  TempDir dir_;
  std::string endpoint_ = "10.77.0.1";
  pid_t server_pid_ = -1;
};

}  // namespace tavrio::testing
