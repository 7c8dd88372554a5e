/*
 * Renders JSON text, parses it, and reads typed members out of objects. Output is dumped first and
 * then escaped by htmlSafe. On input, Parse rewords syntax errors, and a Reader then collects
 * members one call at a time. The Reader keeps the first error in err_, which turns the later
 * reads into no-ops, so callers need to check only Done, after the last read.
 */
#include "core/models/json_io.h"

#include <fmt/format.h>

#include "base/json_parse.h"

namespace tavrio::models {
namespace {

// In rendered JSON these bytes occur only inside strings, so a plain pass
// over the text is enough to put them into their escaped form.
std::string htmlSafe(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' &&
               (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the two bytes already covered by the escape; the loop steps over the first.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string Marshal(const OrderedJson& value) {
  // Indent -1 puts everything on one line. The replace handler swaps invalid UTF-8 for U+FFFD,
  // where the default handler would throw.
  return htmlSafe(value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

std::string MarshalIndent(const OrderedJson& value) {
  return htmlSafe(value.dump(2, ' ', false, OrderedJson::error_handler_t::replace));
}

Result<Json> Parse(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (parsed.ok()) return parsed;
  // Passed on unchanged, so callers can still find JSONTooDeep by its type.
  if (parsed.error().Find<JSONTooDeep>()) return parsed.error();
  const auto* syntax = parsed.error().Find<JSONSyntaxError>();
  if (!syntax) return parsed.error();
  // An error position past the last character, or a text of nothing but blanks, means the input
  // ended too early. For "{" with byte 2, the test is 2 >= 1 + 1.
  if (syntax->byte >= text.size() + 1 || text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Error("unexpected end of JSON input");
  }
  // The position counts from 1 and the index from 0. If byte is 2 for "{a}", at is 1 and the
  // message is "invalid character 'a' at offset 2".
  size_t at = syntax->byte > 0 ? syntax->byte - 1 : 0;
  if (at >= text.size()) return Error("unexpected end of JSON input");
  unsigned char c = static_cast<unsigned char>(text[at]);
  // Bytes outside printable ASCII are shown in hex, such as '\x0a' for a line feed, which keeps
  // the message on one line.
  std::string shown = (c >= 0x20 && c < 0x7f) ? fmt::format("'{}'", static_cast<char>(c))
                                               : fmt::format("'\\x{:02x}'", c);
  return Error(fmt::format("invalid character {} at offset {}", shown, at + 1));
}

std::string KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_float:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "number";
    default: return "value";
  }
}

// Keeps a pointer to the value, not a copy, so the value must outlive the Reader. For null, obj_
// stays null with no error, and each member then reads as missing.
Reader::Reader(const Json& value, std::string_view type) : type_(type) {
  if (value.is_object()) {
    obj_ = &value;
  } else if (!value.is_null()) {
    err_ = Error(fmt::format("json: cannot unmarshal {} into Go value of type {}", KindName(value), type_));
  }
}

// Gives nullptr for three cases alike: an earlier error, a null record and a missing key. The
// readers therefore need just one test before they return.
const Json* Reader::member(const char* key) {
  if (err_ || !obj_) return nullptr;
  auto it = obj_->find(key);
  return it == obj_->end() ? nullptr : &*it;
}

void Reader::typeError(const char* key, const Json& v, const char* want) {
  if (err_) return;
  err_ = Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", KindName(v), type_,
                           key, want));
}

// Null or a missing key leaves out as it was, so the zero value comes from the fresh record the
// caller passes in.
void Reader::Str(const char* key, std::string& out) {
  const Json* v = member(key);
  if (!v || v->is_null()) return;
  if (!v->is_string()) return typeError(key, *v, "string");
  out = v->get<std::string>();
}

void Reader::Bool(const char* key, bool& out) {
  const Json* v = member(key);
  if (!v || v->is_null()) return;
  if (!v->is_boolean()) return typeError(key, *v, "bool");
  out = v->get<bool>();
}

void Reader::Int(const char* key, int64_t& out) {
  const Json* v = member(key);
  if (!v || v->is_null()) return;
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return;
  }
  if (v->is_number_unsigned()) {
    // Larger than any int64: the same failure as a fraction.
    if (v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return typeError(key, *v, "int");
    out = static_cast<int64_t>(v->get<uint64_t>());
    return;
  }
  typeError(key, *v, "int");
}

// Tests for presence first, because Str treats null and "" alike: here null leaves out absent,
// while "" makes it present and empty.
void Reader::OptStr(const char* key, std::optional<std::string>& out) {
  const Json* v = member(key);
  if (!v || v->is_null()) return;
  std::string s;
  Str(key, s);
  if (!err_) out = std::move(s);
}

void Reader::OptBool(const char* key, std::optional<bool>& out) {
  const Json* v = member(key);
  if (!v || v->is_null()) return;
  bool b = false;
  Bool(key, b);
  if (!err_) out = b;
}

void Reader::OptInt(const char* key, std::optional<int64_t>& out) {
  const Json* v = member(key);
  if (!v || v->is_null()) return;
  int64_t n = 0;
  Int(key, n);
  if (!err_) out = n;
}

// Fills a local map and moves it to out at the end, so a bad entry leaves out untouched. A null
// entry counts as an empty string: {"a":"x","b":null} gives a="x" and b="".
void Reader::StrMap(const char* key, std::map<std::string, std::string>& out) {
  const Json* v = member(key);
  if (!v || v->is_null()) return;
  if (!v->is_object()) return typeError(key, *v, "map[string]string");
  std::map<std::string, std::string> m;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it->is_null()) {
      m[it.key()] = "";
      continue;
    }
    // The error names the member that holds the map, not the entry at fault.
    if (!it->is_string()) return typeError(key, *it, "string");
    m[it.key()] = it->get<std::string>();
  }
  out = std::move(m);
}

void Reader::OptStrMap(const char* key, std::optional<std::map<std::string, std::string>>& out) {
  const Json* v = member(key);
  if (!v || v->is_null()) return;
  std::map<std::string, std::string> m;
  StrMap(key, m);
  if (!err_) out = std::move(m);
}

Status Reader::Done() const {
  if (err_) return err_;
  return OK();
}

}  // namespace tavrio::models
