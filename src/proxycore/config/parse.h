// The configuration document's parser: JSON or YAML text in, typed records
// out, refusing everything the engine cannot run.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "proxycore/config/document.h"

namespace tavrio::proxycore::config {

// Receives what the parser wants the log stream to say: a level (LogLevel)
// and a text. Called on the parsing thread.
using NoticeSink = std::function<void(int level, const std::string& text)>;

// Parses a document. Text whose first non-blank character is "{" is JSON
// (read with the depth limit of all outside JSON), anything else YAML.
//
// Understood: "proxies" (vless over tcp or ws, with or without TLS; direct;
// reject), "proxy-groups" (select and url-test, which stand for their first
// member: an info notice says so), "rules" (MATCH, DOMAIN, DOMAIN-SUFFIX,
// DOMAIN-KEYWORD, IP-CIDR, IP-CIDR6, DST-PORT; other rule types are skipped
// with a warning notice), "dns" and "tun". Members the engine has no use for
// are ignored with a notice (debug for the harmless ones such as
// "mixed-port", warning for the rest).
//
// Fails, naming what was asked for, on anything the engine cannot do: another
// proxy or group type, a transport other than tcp/ws, a "flow", REALITY
// ("reality-opts"), VLESS encryption, xudp/packetaddr packet encodings,
// multiplexing, certificate fingerprints, proxy providers, a mode other than
// "rule". Also fails on malformed values, duplicate names, unknown rule
// targets and group cycles.
[[nodiscard]] Result<Document> ParseDocument(std::string_view text, const NoticeSink& notice = {});

// The sections, for the parser above. `notice` is never empty here.
[[nodiscard]] Result<Proxy> ParseProxy(const nlohmann::json& v, const NoticeSink& notice);
[[nodiscard]] Result<ProxyGroup> ParseGroup(const nlohmann::json& v, const NoticeSink& notice);
// One rule line. Nothing (and a warning notice) for an unknown rule type.
[[nodiscard]] Result<std::optional<Rule>> ParseRule(const std::string& line, const NoticeSink& notice);

}  // namespace tavrio::proxycore::config
