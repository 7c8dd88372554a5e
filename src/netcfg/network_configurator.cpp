/*
 * Finds a single link by name or index by scanning a fresh Links() result, so each lookup costs a
 * full listing; a failed listing keeps its own error, and no match gives ENODEV.
 */
#include "netcfg/network_configurator.h"

#include <cerrno>

#include "base/sys_error.h"

namespace tavrio::netcfg {

Result<Link> NetworkConfigurator::LinkByName(const std::string& name) {
  auto links = Links();
  if (!links) return links.error();
  for (const auto& l : *links) {
    if (l.name == name) return l;
  }
  return SysError("interface " + name, ENODEV);
}

Result<Link> NetworkConfigurator::LinkByIndex(uint32_t index) {
  auto links = Links();
  if (!links) return links.error();
  for (const auto& l : *links) {
    if (l.index == index) return l;
  }
  return SysError(fmt::format("interface {}", index), ENODEV);
}

}  // namespace tavrio::netcfg
