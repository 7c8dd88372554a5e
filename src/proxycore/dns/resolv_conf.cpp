/*
 * Reads resolver configuration line by line and skips what does not parse, so the result may be
 * empty.
 */
#include "proxycore/dns/resolv_conf.h"

#include <sstream>

namespace tavrio::proxycore::dns {

std::vector<Endpoint> ResolvConfNameservers(const std::string& content) {
  std::vector<Endpoint> out;
  std::istringstream in(content);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    // Comments, blank lines and a key without a value stop here; words after the address are
    // ignored.
    if (!(words >> key >> value) || key != "nameserver") continue;
    if (auto pct = value.find('%'); pct != std::string::npos) value.resize(pct);
    if (auto a = netcfg::IPAddr::Parse(value)) out.push_back(Endpoint{a->Unmapped(), 53});
  }
  return out;
}

}  // namespace tavrio::proxycore::dns
