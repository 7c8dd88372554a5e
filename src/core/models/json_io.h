// JSON reading and writing in the exact forms the backend, the UI and the
// storage files expect.
//
// Writing: records build an ordered_json in their field order; Marshal and
// MarshalIndent render it compactly or with two-space indentation, with the
// characters < > & and U+2028 U+2029 inside strings written as \u escapes
// (the HTML-safe form every consumer of these documents is used to).
//
// Reading: Parse turns text into a JSON value, Reader walks one object's
// members. Unknown members are ignored, missing members and null leave the
// field at its zero value, a member of the wrong type fails the whole
// record. Nothing here throws.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

// Declares the decoder, the encoder and equality of a record type.
#define TAVRIO_RECORD(T)                                     \
  [[nodiscard]] static Result<T> FromJSON(const Json& v);    \
  OrderedJson ToJSON() const;                                \
  bool operator==(const T&) const = default

namespace tavrio::models {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact form ("{"a":1}").
std::string Marshal(const OrderedJson& value);
// Two spaces per level, no prefix, no trailing line break.
std::string MarshalIndent(const OrderedJson& value);

// Parses one JSON document; trailing non-space text is an error, and so is
// nesting deeper than maxJSONDepth (base/json_parse.h).
[[nodiscard]] Result<Json> Parse(std::string_view text);

// The JSON kind name used in error texts ("string", "number", "object", ...).
std::string KindName(const Json& v);

class Reader {
 public:
  // `type` names the record in error texts. A null value reads as an empty
  // object; any other non-object fails at Status().
  Reader(const Json& value, std::string_view type);

  void Str(const char* key, std::string& out);
  void Bool(const char* key, bool& out);
  void Int(const char* key, int64_t& out);
  void OptStr(const char* key, std::optional<std::string>& out);
  void OptBool(const char* key, std::optional<bool>& out);
  void OptInt(const char* key, std::optional<int64_t>& out);
  void StrMap(const char* key, std::map<std::string, std::string>& out);
  void OptStrMap(const char* key, std::optional<std::map<std::string, std::string>>& out);

  // Members holding records with `static Result<T> FromJSON(const Json&)`.
  template <typename T>
  void Obj(const char* key, T& out) {
    const Json* v = member(key);
    if (!v || v->is_null()) return;
    keep(T::FromJSON(*v), out);
  }
  template <typename T>
  void OptObj(const char* key, std::optional<T>& out) {
    const Json* v = member(key);
    if (!v || v->is_null()) return;
    T tmp;
    keep(T::FromJSON(*v), tmp);
    if (!err_) out = std::move(tmp);
  }
  template <typename T>
  void List(const char* key, std::vector<T>& out) {
    const Json* v = member(key);
    if (!v || v->is_null()) return;
    if (!v->is_array()) return typeError(key, *v, "array");
    std::vector<T> items;
    for (const auto& item : *v) {
      T one;
      keep(T::FromJSON(item), one);
      if (err_) return;
      items.push_back(std::move(one));
    }
    out = std::move(items);
  }

  // The first error met, if any.
  [[nodiscard]] Status Done() const;

 private:
  const Json* member(const char* key);
  void typeError(const char* key, const Json& v, const char* want);
  template <typename T>
  void keep(Result<T> r, T& out) {
    if (err_) return;
    if (!r.ok()) {
      err_ = r.error();
      return;
    }
    out = std::move(r).value();
  }

  const Json* obj_ = nullptr;
  std::string type_;
  Error err_;
};

// Parses `text` and decodes it with T::FromJSON.
template <typename T>
[[nodiscard]] Result<T> Decode(std::string_view text) {
  auto parsed = Parse(text);
  if (!parsed.ok()) return parsed.error();
  return T::FromJSON(*parsed);
}

// Encodes a list of records as a JSON array (never null, also when empty).
template <typename T>
OrderedJson ListToJSON(const std::vector<T>& items) {
  OrderedJson a = OrderedJson::array();
  for (const auto& it : items) a.push_back(it.ToJSON());
  return a;
}

// Helpers for writers: a present optional as its value, an absent one as null.
template <typename T>
OrderedJson OrNull(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (std::is_class_v<T> && !std::is_same_v<T, std::string> &&
                !std::is_same_v<T, std::map<std::string, std::string>>) {
    return v->ToJSON();
  } else {
    return OrderedJson(*v);
  }
}

}  // namespace tavrio::models
