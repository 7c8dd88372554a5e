// "proxy-groups" entries.
#include <fmt/format.h>

#include <algorithm>

#include "base/gofmt.h"
#include "proxycore/config/fields.h"
#include "proxycore/config/parse.h"

namespace tavrio::proxycore::config {

Result<ProxyGroup> ParseGroup(const nlohmann::json& v, const NoticeSink&) {
  if (!v.is_object()) return Error("proxy group must be a mapping");
  ProxyGroup g;
  auto name = fields::Text(v, "name");
  if (!name) return name.error();
  if (name->empty()) return Error("proxy group name is missing");
  g.name = *name;
  auto wrap = [&](const Error& e) {
    return Error::Wrap(fmt::format("proxy group {}", gofmt::Quote(g.name)), e);
  };
  auto type = fields::Text(v, "type");
  if (!type) return wrap(type.error());
  std::string t = *type;
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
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
    const nlohmann::json* x = fields::Get(v, key);
    if (x && !(x->is_boolean() && !x->get<bool>()) && !(x->is_structured() && x->empty()) &&
        !(x->is_string() && x->get_ref<const std::string&>().empty())) {
      return wrap(Error(fmt::format("{} is not supported", key)));
    }
  }
  auto members = fields::TextList(v, "proxies");
  if (!members) return wrap(members.error());
  if (members->empty()) return wrap(Error("proxies is empty"));
  g.members = *members;
  return g;
}

}  // namespace tavrio::proxycore::config
