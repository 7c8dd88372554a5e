/*
 * Hands out addresses by a cursor that walks the range and wraps round at its end. Two maps mirror
 * each other, name to address and address to name; Allocate changes both together, and Lookup
 * reads the second.
 */
#include "proxycore/dns/fake_ip_pool.h"

namespace tavrio::proxycore::dns {

namespace {
uint32_t ToU32(const netcfg::IPAddr& a) {
  return uint32_t{a.bytes[0]} << 24 | uint32_t{a.bytes[1]} << 16 | uint32_t{a.bytes[2]} << 8 | a.bytes[3];
}
netcfg::IPAddr FromU32(uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  return netcfg::IPAddr::FromBytes(AF_INET, b);
}
}  // namespace

FakeIpPool::FakeIpPool(netcfg::IPPrefix range, uint32_t reserved) : range_(range.Masked()) {
  const uint32_t base = ToU32(range_.addr);
  const uint32_t size = range_.bits >= 32 ? 1 : (uint32_t{1} << (32 - range_.bits));
  first_ = base + 1 + reserved;
  last_ = base + size - 2;
  next_ = first_;
}

netcfg::IPAddr FakeIpPool::Allocate(const std::string& name) {
  if (auto it = byName_.find(name); it != byName_.end()) return FromU32(it->second);
  const uint32_t addr = next_;
  next_ = next_ >= last_ ? first_ : next_ + 1;
  // After a wrap the slot may still be taken. Its former name must leave byName_ too, or that name
  // would keep getting an address that now means another.
  if (auto old = byAddr_.find(addr); old != byAddr_.end()) {
    byName_.erase(old->second);
    byAddr_.erase(old);
  }
  byName_[name] = addr;
  byAddr_[addr] = name;
  return FromU32(addr);
}

std::optional<std::string> FakeIpPool::Lookup(const netcfg::IPAddr& addr) const {
  if (addr.family != AF_INET) return std::nullopt;
  auto it = byAddr_.find(ToU32(addr));
  if (it == byAddr_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tavrio::proxycore::dns
