// Typed reads of a document's members, shared by the section parsers. Every
// error names the member ("port must be a number").
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "proxycore/config/parse.h"

namespace tavrio::proxycore::config::fields {

using json = nlohmann::json;

// The member, or nullptr when absent or null. `obj` must be an object.
const json* Get(const json& obj, const char* key);

// A text member (numbers and booleans written unquoted in YAML count as
// their text); `def` when absent.
[[nodiscard]] Result<std::string> Text(const json& obj, const char* key, std::string def = "");
[[nodiscard]] Result<bool> Bool(const json& obj, const char* key, bool def);
// A whole number in [min, max]; digits in a text are accepted.
[[nodiscard]] Result<int64_t> Int(const json& obj, const char* key, int64_t def, int64_t min, int64_t max);
// A list of texts; a single text counts as a list of one.
[[nodiscard]] Result<std::vector<std::string>> TextList(const json& obj, const char* key);

// "'key' must be …" errors for the callers' own checks.
Error TypeError(const char* key, const char* what);

// Whether the member asks for something: present, not null, not false, not
// an empty text, list or mapping.
bool IsSet(const json& obj, const char* key);
// `s` with its ASCII letters in lower case.
std::string Lower(std::string s);
// A warning "<where>: <key> is not supported; ignored" for every member of
// `obj` that is set and not in `known`.
void NoteUnknown(const json& obj, const std::set<std::string>& known, const std::string& where,
                 const NoticeSink& notice);

}  // namespace tavrio::proxycore::config::fields
