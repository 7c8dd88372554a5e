// Addresses the forwarded DNS answers named, so that a connection to one of
// them can be matched against domain rules. Bounded: the oldest entries go
// first. Loop thread only.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "netcfg/ip.h"

namespace tavrio::proxycore::dns {

class NameCache {
 public:
  explicit NameCache(size_t capacity = 8192) : capacity_(capacity) {}
  void Remember(const netcfg::IPAddr& addr, const std::string& name);
  std::optional<std::string> Lookup(const netcfg::IPAddr& addr) const;

 private:
  static std::string Key(const netcfg::IPAddr& a) {
    return std::string(reinterpret_cast<const char*>(a.bytes.data()), a.Size());
  }
  size_t capacity_;
  std::unordered_map<std::string, std::string> names_;
  std::deque<std::string> order_;
};

}  // namespace tavrio::proxycore::dns
