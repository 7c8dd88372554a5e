/*
 * Chooses the back-end once per call, from what is present at that moment, so a later start or
 * stop of systemd-resolved does not change the object already returned.
 */
#include "netcfg/dns_configurator.h"

#include <sys/stat.h>

#include "base/log.h"
#include "netcfg/dns_resolvconf.h"
#include "netcfg/dns_resolvectl.h"
#include "netcfg/process.h"

namespace tavrio::netcfg {

std::unique_ptr<DNSConfigurator> NewDNSConfigurator(const DNSOptions& opts) {
  std::unique_ptr<DNSConfigurator> c;
  std::string tool = FindExecutable(opts.resolvectl);
  struct stat st {};
  // The tool can be installed while the daemon is stopped, so its socket must exist too.
  if (!tool.empty() && stat(opts.resolvedSocket.c_str(), &st) == 0) {
    c = std::make_unique<ResolvectlConfigurator>(tool, opts.journal);
  } else {
    c = std::make_unique<ResolvConfConfigurator>(opts.resolvConfPath, opts.journal);
  }
  log::Logf("DNS back-end: {}", c->Name());
  return c;
}

}  // namespace tavrio::netcfg
