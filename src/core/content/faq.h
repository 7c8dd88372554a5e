// The help page's questions and answers from the remote-content mirrors,
// with a built-in row per product as the last resort. Never fails; fetched
// anew on every call.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "core/models/json_io.h"

namespace tavrio::faq {

using models::Json;
using models::OrderedJson;

struct Question {
  std::string ID;                   // "id"
  std::string Title;                // "title", the question
  std::string Type;                 // "type", passed to the UI as received
  std::string Text;                 // "text", the answer
  std::optional<std::string> Link;  // "link", null allowed

  TAVRIO_RECORD(Question);
};

struct Topic {
  std::string ID;                   // "id"
  std::string Title;                // "title"
  std::vector<Question> Questions;  // "questions" (an empty list is written as [])

  TAVRIO_RECORD(Topic);
};

struct Config {
  std::string MainDescription;  // "main_description"
  std::vector<Topic> Topics;    // "topics" (an empty list is written as [])

  TAVRIO_RECORD(Config);
};

const std::map<std::string, Config>& BuiltinFAQ();

[[nodiscard]] Result<Config> fetchFromSource(const Context& ctx, const std::string& address);

Config LoadFAQConfig(const Context& ctx, const std::string& productName);

}  // namespace tavrio::faq
