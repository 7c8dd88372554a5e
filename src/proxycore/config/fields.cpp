/*
 * Reads single members of a JSON object into C++ values, with a default for what is absent and an
 * error that names the key for what has the wrong type. The typed readers and IsSet go through
 * Get, so they agree that null means absent. NoteUnknown builds on IsSet to report members that a
 * section parser does not know.
 */
#include "proxycore/config/fields.h"

#include <fmt/format.h>

#include "proxycore/log_subscription.h"

#include <algorithm>
#include <charconv>

namespace tavrio::proxycore::config::fields {

const json* Get(const json& obj, const char* key) {
  auto it = obj.find(key);
  // A YAML key with nothing after it reads as null and so takes the default. The returned pointer
  // refers into `obj` and lasts no longer than that element.
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Error TypeError(const char* key, const char* what) { return Error(fmt::format("{} must be {}", key, what)); }

bool IsSet(const json& obj, const char* key) {
  const json* v = Get(obj, key);
  if (!v) return false;
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_structured()) return !v->empty();
  // Numbers land here, so even 0 counts as set.
  return true;
}

std::string Lower(std::string s) {
  // Comparing against the ASCII range keeps the result independent of the locale and leaves the
  // bytes of UTF-8 sequences untouched.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return s;
}

void NoteUnknown(const json& obj, const std::set<std::string>& known, const std::string& where,
                 const NoticeSink& notice) {
  for (auto& [key, value] : obj.items()) {
    if (!known.count(key) && IsSet(obj, key.c_str())) {
      notice(LevelWarning, fmt::format("{}: {} is not supported; ignored", where, key));
    }
  }
}

Result<std::string> Text(const json& obj, const char* key, std::string def) {
  const json* v = Get(obj, key);
  if (!v) return def;
  if (v->is_string()) return v->get<std::string>();
  // An unquoted 123 reads as "123" and true as "true"; a fraction such as 1.5 is refused.
  if (v->is_number_integer() || v->is_number_unsigned() || v->is_boolean()) return v->dump();
  return TypeError(key, "a text");
}

Result<bool> Bool(const json& obj, const char* key, bool def) {
  const json* v = Get(obj, key);
  if (!v) return def;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    if (s == "true") return true;
    if (s == "false") return false;
  }
  return TypeError(key, "true or false");
}

Result<int64_t> Int(const json& obj, const char* key, int64_t def, int64_t min, int64_t max) {
  const json* v = Get(obj, key);
  // The default skips the range check, so a caller may pass one outside [min, max] to detect
  // absence, as the port does with 0.
  if (!v) return def;
  int64_t n = 0;
  if (v->is_number_integer()) {
    n = v->get<int64_t>();
  } else if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(max)) {
      return Error(fmt::format("{} must be a number from {} to {}", key, min, max));
    }
    n = static_cast<int64_t>(v->get<uint64_t>());
  } else if (v->is_string()) {
    const auto& s = v->get_ref<const std::string&>();
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The whole text must be digits with an optional minus sign: "80a", " 80" and "+80" fail, and
    // so does a number too large for int64_t.
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return TypeError(key, "a number");
  } else {
    return TypeError(key, "a number");
  }
  if (n < min || n > max) return Error(fmt::format("{} must be a number from {} to {}", key, min, max));
  return n;
}

Result<std::vector<std::string>> TextList(const json& obj, const char* key) {
  std::vector<std::string> out;
  const json* v = Get(obj, key);
  if (!v) return out;
  if (v->is_string()) {
    out.push_back(v->get<std::string>());
    return out;
  }
  if (!v->is_array()) return TypeError(key, "a list of texts");
  for (const auto& item : *v) {
    // Stricter than Text: an unquoted number inside a list is an error.
    if (!item.is_string()) return TypeError(key, "a list of texts");
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace tavrio::proxycore::config::fields
