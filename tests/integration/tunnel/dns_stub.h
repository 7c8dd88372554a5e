// A DNS server for tests: answers A queries for a fixed table from several
// addresses of one namespace, and records which of its addresses each query
// reached and where it came from.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "unit/netcfg/netns.h"

namespace tavrio::testing {

class DnsStub {
 public:
  struct Query {
    std::string server;  // the address the query was sent to
    std::string client;  // where it came from
    std::string name;
  };

  // Binds UDP port 53 on each address inside `ns` (the addresses must exist).
  DnsStub(const Netns& ns, const std::vector<std::string>& addresses,
          std::map<std::string, std::string> table)
      : table_(std::move(table)) {
    Netns::Enter in(ns);
    for (const auto& a : addresses) {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(53);
      inet_pton(AF_INET, a.c_str(), &sa.sin_addr);
      if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("bind " + a);
      socks_.push_back({fd, a});
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~DnsStub() {
    stop_ = true;
    thread_.join();
    for (auto& s : socks_) close(s.first);
  }
  std::vector<Query> Queries() {
    std::lock_guard lk(mu_);
    return queries_;
  }

 private:
  void serve() {
    while (!stop_) {
      std::vector<pollfd> fds;
      for (auto& s : socks_) fds.push_back({s.first, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents & POLLIN) answer(socks_[i].first, socks_[i].second);
      }
    }
  }
  void answer(int fd, const std::string& server) {
    unsigned char q[512];
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = recvfrom(fd, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 17) return;
    std::string name;
    size_t p = 12;
    while (p < size_t(n) && q[p] != 0) {
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<char*>(q + p + 1), q[p]);
      p += q[p] + 1;
    }
    p += 1;  // the root label
    if (p + 4 > size_t(n)) return;
    const int qtype = q[p] << 8 | q[p + 1];
    p += 4;
    char client[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, client, sizeof client);
    {
      std::lock_guard lk(mu_);
      queries_.push_back({server, client, name});
    }
    std::string r(reinterpret_cast<char*>(q), p);  // header and question
    auto it = table_.find(name);
    const bool found = it != table_.end() && qtype == 1;
    r[2] = char(0x81);
    r[3] = char(it == table_.end() ? 0x83 : 0x80);  // NXDOMAIN for unknown names
    r[6] = 0;
    r[7] = found ? 1 : 0;
    r[8] = r[9] = r[10] = r[11] = 0;
    if (found) {
      const unsigned char rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
      r.append(reinterpret_cast<const char*>(rr), sizeof rr);
      in_addr a{};
      inet_pton(AF_INET, it->second.c_str(), &a);
      r.append(reinterpret_cast<const char*>(&a), 4);
    }
    sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
  }

  std::map<std::string, std::string> table_;
  std::vector<std::pair<int, std::string>> socks_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Query> queries_;
};

}  // namespace tavrio::testing
