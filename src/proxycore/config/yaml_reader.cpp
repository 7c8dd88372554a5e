/*
 * Turns the event stream of yaml-cpp into one JSON value. ReadYAML drives the parser, and Builder
 * keeps a stack of open containers; each completed scalar, alias or container goes through finish,
 * which places it in its parent or makes it the result. Anchored values are copied aside when
 * complete, so that aliases can repeat them, and merge keys wait until their map ends. Broken
 * rules and exceeded limits leave the builder as a Refusal, which ReadYAML turns into an error
 * result.
 */
#include "proxycore/config/yaml_reader.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <charconv>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace tavrio::proxycore::config {

namespace {

using json = nlohmann::json;

struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string at(const YAML::Mark& m) { return fmt::format("line {}", m.line + 1); }

// A number must use up the whole text and fit int64_t: "+5" becomes 5, while "1.5", "0x10" and a
// number too large stay texts. The plus is skipped by hand because from_chars does not accept one.
json plainScalar(const std::string& v) {
  if (v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL") return nullptr;
  if (v == "true" || v == "True" || v == "TRUE") return true;
  if (v == "false" || v == "False" || v == "FALSE") return false;
  const char* b = v.data();
  const char* e = v.data() + v.size();
  if (*b == '+') ++b;
  int64_t n = 0;
  if (b != e) {
    auto [p, ec] = std::from_chars(b, e, n);
    if (ec == std::errc() && p == e) return n;
  }
  return v;
}

// Counts the value itself and everything nested in it, map keys excluded: [1, [2, 3]] counts 5.
size_t countValues(const json& v) {
  size_t n = 1;
  if (v.is_structured()) {
    for (const auto& item : v) n += countValues(item);
  }
  return n;
}

// Builds the value from the parser's events. Each open container is a frame;
// a map frame alternates between expecting a key and a value.
class Builder final : public YAML::EventHandler {
 public:
  json result;
  bool done = false;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override { done = true; }
  void OnNull(const YAML::Mark& m, YAML::anchor_t anchor) override { put(m, nullptr, anchor); }
  void OnAlias(const YAML::Mark& m, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw Refusal(fmt::format("unknown alias at {}", at(m)));
    // Charged before the copy is made, so an oversized expansion is refused without building it.
    // The final `true` below keeps put from charging it again.
    budget(it->second.size);
    put(m, it->second.value, YAML::NullAnchor, true);
  }
  void OnScalar(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    // The parser reports a quoted scalar with the tag "!". Such a scalar, or one tagged as a
    // string, skips plainScalar, so "true" in quotes stays a text.
    const bool quoted = tag == "!" || tag == "tag:yaml.org,2002:str";
    put(m, quoted ? json(value) : plainScalar(value), anchor);
  }
  void OnSequenceStart(const YAML::Mark& m, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(m, json::array(), anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& m, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(m, json::object(), anchor);
  }
  void OnMapEnd() override {
    // Merging must come before close, which moves the map away and may store it under its anchor;
    // an alias then repeats the merged members as well.
    mergeKeys(stack_.back());
    close();
  }

 private:
  struct Frame {
    json value;
    YAML::anchor_t anchor;
    std::string key;  // the pending key of a map frame
    bool haveKey = false;
    // Where the container began, so that errors found at its end still point to its start.
    YAML::Mark mark;
    json merges = json::array();  // values given under "<<"
  };
  struct Anchored {
    json value;
    // Kept with the value so that an alias is charged without walking the value again.
    size_t size;
  };

  void budget(size_t n) {
    values_ += n;
    if (values_ > kMaxYAMLValues) {
      throw Refusal(fmt::format("document expands to more than {} values", kMaxYAMLValues));
    }
  }

  void open(const YAML::Mark& m, json value, YAML::anchor_t anchor) {
    if (static_cast<int>(stack_.size()) >= kMaxYAMLDepth) {
      throw Refusal(fmt::format("document nested deeper than {} levels at {}", kMaxYAMLDepth, at(m)));
    }
    // A container opened where a key is due is refused at once. An alias to a container does not
    // pass here, so finish tests for it separately.
    if (!stack_.empty() && stack_.back().value.is_object() && !stack_.back().haveKey) {
      throw Refusal(fmt::format("mapping key must be a scalar at {}", at(m)));
    }
    budget(1);
    stack_.push_back(Frame{std::move(value), anchor, {}, false, m, json::array()});
  }

  void close() {
    // The frame leaves the stack first, so that finish sees the parent on top.
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    // Pretend the finished container was one value placed into its parent.
    finish(f.mark, std::move(f.value), f.anchor);
  }

  void put(const YAML::Mark& m, json value, YAML::anchor_t anchor, bool counted = false) {
    if (!counted) budget(1);
    finish(m, std::move(value), anchor);
  }

  void finish(const YAML::Mark& m, json value, YAML::anchor_t anchor) {
    // Stored before the value is moved into its parent. A container is registered only once
    // complete, so an alias to it from inside itself is unknown and refused.
    if (anchor != YAML::NullAnchor) anchors_[anchor] = Anchored{value, countValues(value)};
    if (stack_.empty()) {
      result = std::move(value);
      return;
    }
    Frame& top = stack_.back();
    if (top.value.is_array()) {
      top.value.push_back(std::move(value));
      return;
    }
    if (!top.haveKey) {
      if (value.is_structured()) throw Refusal(fmt::format("mapping key must be a scalar at {}", at(m)));
      // JSON keys are texts, so the key 80 becomes "80" and would collide with a quoted "80" in
      // the same map.
      top.key = value.is_string() ? value.get<std::string>() : value.dump();
      top.haveKey = true;
      return;
    }
    top.haveKey = false;
    // Set aside instead of stored, so "<<" may occur more than once without counting as a
    // duplicate key.
    if (top.key == "<<") {
      top.merges.push_back(std::move(value));
      return;
    }
    if (top.value.contains(top.key)) throw Refusal(fmt::format("duplicate key \"{}\" at {}", top.key, at(m)));
    top.value[top.key] = std::move(value);
  }

  void mergeKeys(Frame& f) {
    for (auto& merged : f.merges) {
      std::vector<json*> maps;
      if (merged.is_object()) maps.push_back(&merged);
      if (merged.is_array()) {
        for (auto& item : merged) maps.push_back(&item);
      }
      if (maps.empty()) throw Refusal(fmt::format("\"<<\" must name a mapping at {}", at(f.mark)));
      for (json* src : maps) {
        if (!src->is_object()) throw Refusal(fmt::format("\"<<\" must name a mapping at {}", at(f.mark)));
        for (auto& [k, v] : src->items()) {
          // The map's own members are all present by now, so they win wherever "<<" stood; among
          // the merged maps the earlier one wins. With a: 1 set and {a: 2, b: 3}, {b: 4} merged,
          // the result is a: 1, b: 3.
          if (!f.value.contains(k)) f.value[k] = v;
        }
      }
    }
  }

  std::vector<Frame> stack_;
  std::map<YAML::anchor_t, Anchored> anchors_;
  size_t values_ = 0;
};

}  // namespace

Result<json> ReadYAML(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    Builder b;
    if (!parser.HandleNextDocument(b)) return Error("invalid YAML: empty document");
    return std::move(b.result);
  } catch (const Refusal& e) {
    // The handlers run from specific to general. A Refusal is also a std::exception and brings its
    // own position where it has one, so it must be caught before the last handler.
    return Error(fmt::format("invalid YAML: {}", e.what()));
  } catch (const YAML::Exception& e) {
    return Error(fmt::format("invalid YAML: {} at line {}", e.msg, e.mark.line + 1));
  } catch (const std::exception& e) {
    return Error(fmt::format("invalid YAML: {}", e.what()));
  }
}

}  // namespace tavrio::proxycore::config
