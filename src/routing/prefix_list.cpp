/*
 * Turns the text of a prefix list into IPv4 prefixes. The first non-blank character picks one of
 * three readers: the two JSON readers reduce their array to plain strings and pass them to a
 * shared conversion, while the text reader goes line by line. All three parse a single prefix
 * through the same helper, so their errors look alike. The first bad item fails the whole list,
 * and nothing is kept between calls.
 */
#include "routing/prefix_list.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "base/gofmt.h"
#include "base/json_parse.h"
#include "base/strings.h"

namespace tavrio::routing {
namespace {

using json = nlohmann::json;

// Longest line accepted, in bytes without its LF: 1048576 passes, 1048577 fails.
constexpr size_t kMaxLine = 1 << 20;

// Parses one list element or line; `where` is "entry 3" or "line 7".
Result<Prefix> parseItem(std::string_view where, std::string_view text) {
  auto p = ParsePrefix(text);
  if (p) return p->Masked();
  // A valid prefix of another family gets a message of its own; other failures pass on the
  // parser's error.
  if (p.error().Find<NotIPv4>())
    return Error(fmt::format("{}: {}: expected IPv4 prefix", where, gofmt::Quote(text)));
  return Error::Wrap(fmt::format("{}: {}", where, gofmt::Quote(text)), p.error());
}

// The string rule and the entry rule: blank texts are skipped.
Result<std::vector<Prefix>> convert(const std::vector<std::string>& texts) {
  std::vector<Prefix> out;
  out.reserve(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string_view t = strings::TrimSpace(texts[i]);
    // The index still counts blank texts, so an error names the position in the source array, from
    // zero: a bad third item after a blank second one is "entry 2".
    if (t.empty()) continue;
    auto p = parseItem(fmt::format("entry {}", i), t);
    if (!p) return p.error();
    out.push_back(*p);
  }
  return out;
}

// A JSON array as a list of strings (null counts as an empty string).
Result<std::vector<std::string>> asStrings(const json& arr) {
  std::vector<std::string> out;
  for (size_t i = 0; i < arr.size(); ++i) {
    const json& v = arr[i];
    if (v.is_null()) {
      out.emplace_back();
    } else if (v.is_string()) {
      out.push_back(v.get<std::string>());
    } else {
      return Error(fmt::format("element {}: cannot use {} as a string", i, v.type_name()));
    }
  }
  return out;
}

// A JSON array as a list of {"hostname": ...} entries.
Result<std::vector<std::string>> asEntries(const json& arr) {
  std::vector<std::string> out;
  for (size_t i = 0; i < arr.size(); ++i) {
    const json& v = arr[i];
    if (v.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!v.is_object()) return Error(fmt::format("element {}: cannot use {} as an entry", i, v.type_name()));
    auto h = v.find("hostname");
    // An object without a hostname is no error here; parseArray decides what a list of such blanks
    // means.
    if (h == v.end() || h->is_null()) {
      out.emplace_back();
    } else if (h->is_string()) {
      out.push_back(h->get<std::string>());
    } else {
      return Error(fmt::format("element {}: cannot use {} as \"hostname\"", i, h->type_name()));
    }
  }
  return out;
}

std::optional<json> parseJSON(std::string_view body, std::string& err) {
  auto doc = ParseJSON(body);
  if (!doc) {
    err = doc.error().Text();
    return std::nullopt;
  }
  return std::move(doc).value();
}

Result<std::vector<Prefix>> parseObject(std::string_view body) {
  std::string err;
  auto doc = parseJSON(body, err);
  if (!doc) return Error::Wrap("json object", Error(err));
  auto it = doc->find("prefixes");
  if (it == doc->end() || it->is_null()) return std::vector<Prefix>{};
  if (!it->is_array()) return Error::Wrap("json object", Error("\"prefixes\" is not a list"));
  auto strings = asStrings(*it);
  if (!strings) return Error::Wrap("json object", strings.error());
  return convert(*strings);
}

Result<std::vector<Prefix>> parseArray(std::string_view body) {
  std::string err;
  auto doc = parseJSON(body, err);
  if (!doc) {
    return Error(fmt::format("json array (both shapes failed): entries={} strings={}", err, err));
  }
  auto entries = asEntries(*doc);
  if (entries) {
    bool anyHost = false;
    for (const auto& h : *entries) anyHost = anyHost || !strings::TrimSpace(h).empty();
    if (anyHost) return convert(*entries);
  }
  auto strings = asStrings(*doc);
  if (strings) return convert(*strings);
  if (!entries) {
    return Error(fmt::format("json array (both shapes failed): entries={} strings={}", entries.error().Text(),
                             strings.error().Text()));
  }
  return Error::Wrap("json array", strings.error());
}

Result<std::vector<Prefix>> parseText(std::string_view body) {
  std::vector<Prefix> out;
  size_t pos = 0;
  int lineNo = 0;
  while (pos < body.size()) {
    size_t nl = body.find('\n', pos);
    size_t end = nl == std::string_view::npos ? body.size() : nl;
    std::string_view raw = body.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? body.size() : nl + 1;
    ++lineNo;
    if (raw.size() > kMaxLine) return Error::Wrap("scan", Error("token too long"));
    std::string_view line = strings::TrimSpace(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    auto p = parseItem(fmt::format("line {}", lineNo), line);
    if (!p) return p.error();
    out.push_back(*p);
  }
  return out;
}

}  // namespace

Result<std::vector<Prefix>> ParsePrefixList(std::string_view body) {
  size_t start = body.find_first_not_of(" \t\r\n");
  // A blank body is an error, while "[]" or a text of comments alone gives an empty list.
  if (start == std::string_view::npos) return Error("empty body");
  if (body[start] == '[') return parseArray(body);
  if (body[start] == '{') return parseObject(body);
  return parseText(body);
}

}  // namespace tavrio::routing
