/*
 * Converts addresses and prefixes between text and bytes, and masks and compares prefixes.
 * IPPrefix::Parse builds on IPAddr::Parse, and Contains compares two results of Masked. Equality
 * looks at all 16 bytes, so code that builds an IPv4 address must leave the last 12 bytes zero.
 */
#include "netcfg/ip.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "base/gofmt.h"

namespace tavrio::netcfg {

IPAddr IPAddr::Any(int family) {
  IPAddr a;
  a.family = family;
  return a;
}

Result<IPAddr> IPAddr::Parse(std::string_view text) {
  std::string s(text);
  IPAddr a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return Error("invalid IP address " + gofmt::Quote(s));
}

IPAddr IPAddr::FromBytes(int family, const void* data) {
  IPAddr a;
  a.family = family;
  std::memcpy(a.bytes.data(), data, family == AF_INET ? 4 : 16);
  return a;
}

bool IPAddr::IsZero() const {
  for (size_t i = 0; i < Size(); ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

IPAddr IPAddr::Unmapped() const {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (family != AF_INET6 || std::memcmp(bytes.data(), kMapped, 12) != 0) return *this;
  return FromBytes(AF_INET, bytes.data() + 12);
}

std::string IPAddr::String() const {
  if (!IsValid()) return "invalid IP";
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, bytes.data(), buf, sizeof buf);
  return buf;
}

Result<IPPrefix> IPPrefix::Parse(std::string_view text) {
  auto slash = text.find('/');
  // Without a slash, the position is npos and substr takes the whole text.
  auto addr = IPAddr::Parse(text.substr(0, slash));
  if (!addr) return addr.error();
  IPPrefix p;
  p.addr = *addr;
  unsigned max = addr->family == AF_INET ? 32 : 128;
  if (slash == std::string_view::npos) {
    p.bits = static_cast<uint8_t>(max);
    return p;
  }
  auto digits = text.substr(slash + 1);
  unsigned bits = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
  // from_chars stops at the first non-digit, so "24x" is caught by the end check; "33" is over the
  // IPv4 maximum.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || bits > max) {
    return Error("invalid IP prefix " + gofmt::Quote(std::string(text)));
  }
  p.bits = static_cast<uint8_t>(bits);
  return p;
}

IPPrefix IPPrefix::Masked() const {
  IPPrefix p = *this;
  size_t size = addr.Size();
  for (size_t i = 0; i < size; ++i) {
    int keep = static_cast<int>(bits) - static_cast<int>(i * 8);
    if (keep >= 8) continue;
    p.addr.bytes[i] = keep <= 0 ? 0 : static_cast<uint8_t>(p.addr.bytes[i] & (0xff << (8 - keep)));
  }
  return p;
}

bool IPPrefix::Contains(const IPAddr& a) const {
  // An IPv4-mapped IPv6 address is therefore not in an IPv4 prefix unless the caller unmaps it
  // first.
  if (a.family != addr.family) return false;
  IPPrefix other{a, bits};
  return other.Masked().addr == Masked().addr;
}

std::string IPPrefix::String() const { return fmt::format("{}/{}", addr.String(), bits); }

const char* FamilyTag(int family) { return family == AF_INET6 ? "v6" : "v4"; }

}  // namespace tavrio::netcfg
