/*
 * Converts IPv4 prefixes to and from text and works out which addresses they cover. ParsePrefix
 * keeps host bits as given; Masked clears them.
 */
#include "routing/prefix.h"

#include <string>

#include "base/gofmt.h"
#include "platform/os_net.h"

namespace tavrio::routing {

Prefix Prefix::Masked() const {
  // Shifting a 32-bit value by 32 is undefined, hence the special case for 0 bits. With 8 bits the
  // mask is 0xff000000.
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return Prefix{addr & mask, bits};
}

uint32_t Prefix::Last() const {
  uint32_t host = bits == 0 ? ~uint32_t{0} : (bits >= 32 ? 0 : (~uint32_t{0} >> bits));
  return First() | host;
}

namespace {

char* putDecimal(char* p, unsigned v) {
  if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
  // The test is on the whole value, so the middle zero of 205 is still written.
  if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
  *p++ = static_cast<char>('0' + v % 10);
  return p;
}

}  // namespace

void Prefix::AppendTo(std::string& out) const {
  char buf[20];
  char* p = buf;
  p = putDecimal(p, addr >> 24);
  *p++ = '.';
  p = putDecimal(p, (addr >> 16) & 0xff);
  *p++ = '.';
  p = putDecimal(p, (addr >> 8) & 0xff);
  *p++ = '.';
  p = putDecimal(p, addr & 0xff);
  *p++ = '/';
  p = putDecimal(p, bits);
  out.append(buf, p);
}

std::string Prefix::String() const {
  std::string s;
  AppendTo(s);
  return s;
}

Result<Prefix> ParsePrefix(std::string_view s) {
  auto fail = [&](std::string_view reason) {
    return Error(fmt::format("netip.ParsePrefix({}): {}", gofmt::Quote(s), reason));
  };
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  std::string addrText(s.substr(0, slash));
  std::string_view bitsText = s.substr(slash + 1);
  if (addrText.find('%') != std::string::npos) return fail("IPv6 zones cannot be present in a prefix");

  bool v6 = false;
  uint8_t buf[16];
  if (inet_pton(AF_INET, addrText.c_str(), buf) == 1) {
    v6 = false;
  } else if (inet_pton(AF_INET6, addrText.c_str(), buf) == 1) {
    v6 = true;
  } else {
    return fail(fmt::format("ParseAddr({}): unable to parse IP", gofmt::Quote(addrText)));
  }

  // At most three digits keeps std::stoi below from throwing on empty, non-numeric or huge input.
  bool digitsOnly = !bitsText.empty() && bitsText.size() <= 3;
  for (char c : bitsText) digitsOnly = digitsOnly && c >= '0' && c <= '9';
  // Leading zeros are refused: "/0" passes, "/08" does not.
  if (!digitsOnly || (bitsText.size() > 1 && bitsText[0] == '0')) {
    return fail(fmt::format("bad bits after slash: {}", gofmt::Quote(bitsText)));
  }
  int bits = std::stoi(std::string(bitsText));
  if (bits > (v6 ? 128 : 32)) return fail("prefix length out of range");
  // A well-formed IPv6 prefix gets its own payload, so callers can tell it from malformed text;
  // "::/129" has already failed the range check.
  if (v6) return Error::WithPayload("expected IPv4 prefix", NotIPv4{});
  uint32_t a = uint32_t{buf[0]} << 24 | uint32_t{buf[1]} << 16 | uint32_t{buf[2]} << 8 | buf[3];
  return Prefix{a, static_cast<uint8_t>(bits)};
}

}  // namespace tavrio::routing
