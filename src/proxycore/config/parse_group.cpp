// "proxy-groups" entries.
#include <fmt/format.h>

#include "base/gofmt.h"
#include "proxycore/config/fields.h"
#include "proxycore/config/parse.h"

namespace tavrio::proxycore::config {

// The sink is unnamed because nothing here sends a notice; members that are not read, such as
// "url", pass silently.
Result<ProxyGroup> ParseGroup(const nlohmann::json& v, const NoticeSink&) {
  if (!v.is_object()) return Error("proxy group must be a mapping");
  ProxyGroup g;
  auto name = fields::Text(v, "name");
  if (!name) return name.error();
  // Tested before `wrap` exists, since that prefixes errors with the name.
  if (name->empty()) return Error("proxy group name is missing");
  g.name = *name;
  auto wrap = [&](const Error& e) {
    return Error::Wrap(fmt::format("proxy group {}", gofmt::Quote(g.name)), e);
  };
  auto type = fields::Text(v, "type");
  if (!type) return wrap(type.error());
  const std::string t = fields::Lower(*type);
  if (t == "select") {
    g.type = GroupType::Select;
  } else if (t == "url-test") {
    g.type = GroupType::URLTest;
  } else {
    return wrap(
        Error(fmt::format("type {} is not supported (only select and url-test)", gofmt::Quote(*type))));
  }
  // Members that come from elsewhere than the document's own proxies.
  for (const char* key : {"use", "include-all", "include-all-proxies", "include-all-providers", "filter"}) {
    // Only a set member is refused: "include-all: false" and an empty "filter" pass.
    if (fields::IsSet(v, key)) return wrap(Error(fmt::format("{} is not supported", key)));
  }
  auto members = fields::TextList(v, "proxies");
  if (!members) return wrap(members.error());
  // resolveGroup takes the first member without a check and relies on this one. Whether the
  // members exist is tested in parseSections, once all names are known.
  if (members->empty()) return wrap(Error("proxies is empty"));
  g.members = *members;
  return g;
}

}  // namespace tavrio::proxycore::config
