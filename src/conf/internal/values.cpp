/*
 * Turns the value part of a configuration line into typed data and refuses what is malformed or
 * out of range. Most numbers pass through one range check, and the endpoint reader builds on the
 * port and address readers. Refusals carry the offending text as a ParseError, whereas a failed
 * number conversion is in several readers passed on unchanged.
 */
#include "conf/internal/values.h"

#include "base/strconv.h"
#include "base/strings.h"
#include "conf/internal/text.h"
#include "conf/parse_error.h"

namespace tavrio::conf::internal {

// The offender is copied, so the error may outlive the text that the view points into.
Error Fail(std::string why, std::string_view offender) {
  return ParseError{std::move(why), std::string(offender)}.ToError();
}

namespace {

// A decimal in [lo, hi]: conversion error for a non-number, `why` otherwise.
Result<int64_t> ranged(std::string_view s, int64_t lo, int64_t hi, const std::string& why) {
  auto n = strconv::Atoi(s);
  if (!n) return n.error();
  // Comparing in 64 bits, before callers narrow the result, means their casts cannot truncate:
  // 70000 as a port is refused here instead of wrapping to 4464.
  if (*n < lo || *n > hi) return Fail(why, s);
  return *n;
}

// On failure `out` is left untouched and the conversion error is dropped, since the caller reports
// its own text.
bool uint32Text(std::string_view s, uint32_t& out) {
  auto n = strconv::ParseUint(s, 32);
  if (!n) return false;
  out = static_cast<uint32_t>(*n);
  return true;
}

}  // namespace

Result<uint16_t> ParsePort(std::string_view s) {
  auto n = ranged(s, 0, 65535, "Invalid port");
  if (!n) return n.error();
  return static_cast<uint16_t>(*n);
}

Result<uint16_t> ParseMTU(std::string_view s) {
  auto n = ranged(s, 576, 65535, "Invalid MTU");
  if (!n) return n.error();
  return static_cast<uint16_t>(*n);
}

Result<uint16_t> ParseUint16Named(std::string_view s, std::string_view name) {
  auto n = ranged(s, 0, 65535, fmt::format("Invalid {}", name));
  if (!n) return n.error();
  return static_cast<uint16_t>(*n);
}

Result<uint32_t> ParseUint32Named(std::string_view s, std::string_view name) {
  auto n = ranged(s, 0, 4294967295LL, fmt::format("Invalid {}", name));
  if (!n) return n.error();
  return static_cast<uint32_t>(*n);
}

Result<uint16_t> ParsePersistentKeepalive(std::string_view s) {
  // Matches the exact lower-case word only. The parser lower-cases keys but not values, so "Off"
  // goes on to the number conversion.
  if (s == "off") return uint16_t{0};
  auto n = ranged(s, 0, 65535, "Invalid persistent keepalive");
  if (!n) return n.error();
  return static_cast<uint16_t>(*n);
}

Result<bool> ParseTableOff(std::string_view s) {
  if (s == "off") return true;
  if (s == "auto" || s == "main") return false;
  // A table number is checked to fit 32 bits and then dropped; the answer is false, as for auto
  // and main.
  auto n = strconv::ParseUint(s, 32);
  if (!n) return n.error();
  return false;
}

Result<std::string> ParseMagicHeader(std::string_view s, std::string_view name) {
  size_t dash = s.find('-');
  uint32_t lo = 0, hi = 0;
  if (dash == std::string_view::npos) {
    if (!uint32Text(s, lo)) return Fail(fmt::format("Invalid {}", name), s);
    return std::string(s);
  }
  if (!uint32Text(s.substr(0, dash), lo)) return Fail(fmt::format("Invalid {} min value", name), s);
  if (!uint32Text(s.substr(dash + 1), hi)) return Fail(fmt::format("Invalid {} max value", name), s);
  // The first dash splits the text, so "5-9" gives lo 5 and hi 9 and passes, while "9-5" stops
  // here. Equal bounds are accepted.
  if (hi < lo) return Fail(fmt::format("Invalid {} range: min > max", name), s);
  return std::string(s);
}

Result<Key> ParseKey(std::string_view s) {
  auto k = Key::FromBase64(s);
  if (k) return k;
  // Depends on the exact wording in Key::FromBase64; rewording it there would send keys of the
  // wrong length to the general message below.
  if (k.error().Text() == "key must be 32 bytes") return Fail("Keys must decode to exactly 32 bytes", s);
  return Fail(fmt::format("Invalid key: {}", k.error().Text()), s);
}

// The returned views point into `s`, whose text must outlive the list.
Result<std::vector<std::string_view>> SplitList(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    std::string_view item =
        strings::TrimSpace(s.substr(start, comma == std::string_view::npos ? s.npos : comma - start));
    // Also catches an empty list and a leading or trailing comma: "a," yields "a" and then an
    // empty item.
    if (item.empty()) return Fail("Two commas in a row", s);
    out.push_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

Result<IPCidr> ParseIPCidr(std::string_view s) {
  size_t slash = s.find('/');
  auto ip = ParseIP(s.substr(0, slash));
  if (!ip) return Fail("Invalid IP address", s);
  IPCidr c;
  c.IP = std::move(*ip);
  c.Cidr = c.Bits();
  if (slash == std::string_view::npos) return c;
  auto n = strconv::Atoi(s.substr(slash + 1));
  if (!n || *n < 0 || *n > c.Bits()) return Fail("Invalid network prefix length", s);
  c.Cidr = static_cast<uint8_t>(*n);
  return c;
}

Result<Endpoint> ParseEndpoint(std::string_view s) {
  // The last colon starts the port, so [fd00::1]:51820 splits after the bracket.
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return Fail("Missing port from endpoint", s);
  std::string_view host = s.substr(0, colon);
  if (host.empty()) return Fail("Invalid endpoint host", host);
  auto port = ParsePort(s.substr(colon + 1));
  if (!port) return port.error();
  bool colonInside = host.size() > 1 && host.find(':', 1) != std::string_view::npos;
  if (host.front() == '[' || host.back() == ']' || colonInside) {
    bool shaped = host.size() >= 4 && host.front() == '[' && host.back() == ']' && colonInside;
    if (shaped) {
      std::string_view inner = host.substr(1, host.size() - 2);
      size_t pct = host.rfind('%');
      // The zone is cut for the address check only: [fe80::1%eth0] tests fe80::1, but the returned
      // host is fe80::1%eth0.
      if (pct != std::string_view::npos && pct >= 2) inner = host.substr(1, pct - 1);
      shaped = ParseIP(inner).has_value();
    }
    if (!shaped) return Fail("Brackets must contain an IPv6 address", host);
    host = host.substr(1, host.size() - 2);
  }
  return Endpoint{std::string(host), *port};
}

}  // namespace tavrio::conf::internal
