// "rules" lines: TYPE,PAYLOAD,TARGET[,OPTION…] and MATCH,TARGET.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "base/gofmt.h"
#include "base/strings.h"
#include "conf/ipcidr.h"
#include "proxycore/config/fields.h"
#include "proxycore/config/parse.h"
#include "proxycore/log_subscription.h"

namespace tavrio::proxycore::config {

namespace {

// Every comma separates two fields, so there is at least one field even for an empty line, and
// ParseRule may read f[0] unchecked. Empty fields are kept: "DOMAIN,a.com," gives three, and the
// empty last one is then reported as a missing target.
std::vector<std::string> splitFields(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = line.find(',', start);
    out.emplace_back(
        strings::TrimSpace(line.substr(start, comma == std::string::npos ? comma : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// The number is read into a wider type, so 65536 fails the range test instead of wrapping to 0.
// Text after the digits, as in "80x", leaves p short of the end and fails too. `out` is written
// only on success.
bool parsePort(std::string_view s, uint16_t& out) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty() || v > 65535) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

// "80", "8000-9000", or several of them joined by "/".
bool parsePorts(const std::string& s, std::vector<PortRange>& out) {
  size_t start = 0;
  while (true) {
    size_t slash = s.find('/', start);
    // "80/8000-9000" gives the ranges 80-80 and 8000-9000. An empty part, as in "80/", is refused
    // by parsePort.
    std::string_view part(s.data() + start, (slash == std::string::npos ? s.size() : slash) - start);
    PortRange r;
    size_t dash = part.find('-');
    if (dash == std::string_view::npos) {
      if (!parsePort(part, r.first)) return false;
      r.last = r.first;
    } else if (!parsePort(part.substr(0, dash), r.first) || !parsePort(part.substr(dash + 1), r.last) ||
               r.first > r.last) {
      // A reversed range such as "9000-8000" is refused. Only the first dash splits the part, so
      // "1-2-3" fails because "2-3" is not a port.
      return false;
    }
    out.push_back(r);
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// The length is mandatory: an address without a slash is refused. `r` is changed only once the
// whole prefix has been accepted.
bool parseCIDR(const std::string& s, Rule& r) {
  size_t slash = s.find('/');
  if (slash == std::string::npos) return false;
  auto ip = conf::ParseIP(std::string_view(s).substr(0, slash));
  if (!ip) return false;
  unsigned len = 0;
  std::string_view lenText = std::string_view(s).substr(slash + 1);
  auto [p, ec] = std::from_chars(lenText.data(), lenText.data() + lenText.size(), len);
  if (ec != std::errc() || p != lenText.data() + lenText.size() || lenText.empty()) return false;
  // An IPv4-mapped IPv6 prefix is held as its IPv4 prefix.
  const bool mapped = ip->size() == 4 && s.find(':') != std::string::npos;
  if (mapped) {
    if (len < 96) return false;
    len -= 96;
  }
  // Tested before the cast to uint8_t below, which would turn 256 into 0. Four address bytes allow
  // up to 32.
  if (len > ip->size() * 8) return false;
  conf::IPCidr c{*ip, static_cast<uint8_t>(len)};
  c.MaskSelf();
  r.net = c.IP;
  r.prefixLen = c.Cidr;
  return true;
}

struct TypeName {
  const char* name;
  RuleType type;
};
// Names must be upper case here, because ParseRule raises the typed name to upper case before
// comparing.
constexpr TypeName kTypes[] = {
    {"MATCH", RuleType::Match},
    {"DOMAIN", RuleType::Domain},
    {"DOMAIN-SUFFIX", RuleType::DomainSuffix},
    {"DOMAIN-KEYWORD", RuleType::DomainKeyword},
    {"IP-CIDR", RuleType::IPCIDR},
    {"IP-CIDR6", RuleType::IPCIDR6},
    {"DST-PORT", RuleType::DstPort},
};

}  // namespace

// There are three outcomes: a rule, an error for a malformed line, or an empty optional for an
// unknown type, which lets the caller tell a skipped line from a broken one.
Result<std::optional<Rule>> ParseRule(const std::string& line, const NoticeSink& notice) {
  auto f = splitFields(line);
  std::string typeName = f[0];
  std::transform(typeName.begin(), typeName.end(), typeName.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  const TypeName* known = nullptr;
  for (const auto& t : kTypes) {
    if (typeName == t.name) known = &t;
  }
  auto fail = [&](const std::string& what) {
    return Error(fmt::format("rule {}: {}", gofmt::Quote(line), what));
  };
  if (!known) {
    if (typeName.empty()) return fail("rule type is missing");
    notice(LevelWarning,
           fmt::format("rule {}: type {} is not supported; skipped", gofmt::Quote(line), gofmt::Quote(f[0])));
    return std::optional<Rule>();
  }
  Rule r;
  r.type = known->type;
  if (r.type == RuleType::Match) {
    if (f.size() < 2 || f[1].empty()) return fail("target is missing");
    r.target = f[1];
    return std::optional<Rule>(std::move(r));
  }
  if (f.size() < 3 || f[2].empty()) return fail("target is missing");
  // Besides the message, this guarantees a non-empty payload for the front() call on suffixes
  // below.
  if (f[1].empty()) return fail("payload is missing");
  r.target = f[2];
  for (size_t i = 3; i < f.size(); ++i) {
    if (fields::Lower(f[i]) == "no-resolve") {
      r.noResolve = true;
    } else {
      notice(LevelWarning, fmt::format("rule {}: option {} is not supported; ignored", gofmt::Quote(line),
                                       gofmt::Quote(f[i])));
    }
  }
  switch (r.type) {
    case RuleType::Domain:
    case RuleType::DomainSuffix:
    case RuleType::DomainKeyword:
      r.domain = fields::Lower(f[1]);
      // A suffix written with a leading dot means the same suffix.
      if (r.type == RuleType::DomainSuffix && r.domain.front() == '.') r.domain.erase(0, 1);
      // Needed again after the dot is removed: the suffix "." passed the earlier test but is empty
      // now.
      if (r.domain.empty()) return fail("payload is missing");
      break;
    // Both types share one parser, so the address family follows from the payload and not from the
    // type name.
    case RuleType::IPCIDR:
    case RuleType::IPCIDR6:
      if (!parseCIDR(f[1], r)) return fail(fmt::format("{} is not an IP prefix", gofmt::Quote(f[1])));
      break;
    case RuleType::DstPort:
      if (!parsePorts(f[1], r.ports))
        return fail(fmt::format("{} is not a port or port range", gofmt::Quote(f[1])));
      break;
    case RuleType::Match:
      break;
  }
  return std::optional<Rule>(std::move(r));
}

}  // namespace tavrio::proxycore::config
