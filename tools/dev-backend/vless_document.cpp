/*
 * Reads the whole file, picks a parser from its first non-blank character, and returns the parsed
 * object dumped again, so the input's layout and YAML comments are lost.
 */
#include "vless_document.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/json_parse.h"
#include "proxycore/config/yaml_reader.h"

namespace tavrio::devbackend {

Result<std::string> ReadVLESSDocument(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(fmt::format("cannot read the VLESS document {}", path));
  std::stringstream text;
  text << in.rdbuf();
  const std::string body = text.str();
  const size_t first = body.find_first_not_of(" \t\r\n");
  // An empty or all-blank file gives npos and goes to the YAML reader.
  const bool json = first != std::string::npos && body[first] == '{';
  auto doc = json ? ParseJSON(body) : proxycore::config::ReadYAML(body);
  if (!doc.ok()) return Error::Wrap(fmt::format("VLESS document {}", path), doc.error());
  if (!doc->is_object()) {
    return Error(fmt::format("VLESS document {}: {} is not an object", path, doc->type_name()));
  }
  return doc->dump();
}

}  // namespace tavrio::devbackend
