/*
 * Converts the help page between JSON and a tree of Config, Topic and Question, and picks its
 * source. Each FromJSON reads its fields through a Reader and returns the record once Done()
 * reports success; each ToJSON writes the same keys back. LoadFAQConfig goes through the mirrors
 * in order and turns to the built-in table when none gives a document that decodes.
 */
#include "core/content/faq.h"

#include "core/config/fetch.h"
#include "core/config/mirrors.h"

namespace tavrio::faq {

Result<Question> Question::FromJSON(const Json& v) {
  Question q;
  models::Reader r(v, "faq.Question");
  r.Str("id", q.ID);
  r.Str("title", q.Title);
  r.Str("type", q.Type);
  r.Str("text", q.Text);
  r.OptStr("link", q.Link);
  // Field errors surface here, not at the single reads, so a new field has to be read above this
  // check.
  if (auto s = r.Done(); !s.ok()) return s.error();
  return q;
}

OrderedJson Question::ToJSON() const {
  OrderedJson j = OrderedJson::object();
  j["id"] = ID;
  j["title"] = Title;
  j["type"] = Type;
  j["text"] = Text;
  // The key is written even without a link, so the reader of the output finds it in each question.
  j["link"] = models::OrNull(Link);
  return j;
}

Result<Topic> Topic::FromJSON(const Json& v) {
  Topic t;
  models::Reader r(v, "faq.Topic");
  r.Str("id", t.ID);
  r.Str("title", t.Title);
  r.List("questions", t.Questions);
  if (auto s = r.Done(); !s.ok()) return s.error();
  return t;
}

OrderedJson Topic::ToJSON() const {
  OrderedJson j = OrderedJson::object();
  j["id"] = ID;
  j["title"] = Title;
  j["questions"] = models::ListToJSON(Questions);
  return j;
}

Result<Config> Config::FromJSON(const Json& v) {
  Config c;
  models::Reader r(v, "faq.Config");
  r.Str("main_description", c.MainDescription);
  r.List("topics", c.Topics);
  if (auto s = r.Done(); !s.ok()) return s.error();
  return c;
}

OrderedJson Config::ToJSON() const {
  OrderedJson j = OrderedJson::object();
  j["main_description"] = MainDescription;
  j["topics"] = models::ListToJSON(Topics);
  return j;
}

const std::map<std::string, Config>& BuiltinFAQ() {
  static const std::map<std::string, Config> table = {
      {"tavrio",
       Config{"Собрали ответы на самые частые вопросы. Если вы не нашли свой — напишите нам в службу поддержки.", {}}},
      {"kavund", Config{}},
  };
  return table;
}

Result<Config> fetchFromSource(const Context& ctx, const std::string& address) {
  auto body = config::FetchDocument(ctx, address);
  if (!body.ok()) return body.error();
  return models::Decode<Config>(*body);
}

Config LoadFAQConfig(const Context& ctx, const std::string& productName) {
  for (const auto& src : config::MirrorAddresses(productName, "help-config.json")) {
    auto c = fetchFromSource(ctx, src);
    // A fetched document is taken as it is; built-in texts are not merged into it, even if its
    // topics are empty.
    if (c.ok()) return std::move(c).value();
  }
  auto it = BuiltinFAQ().find(productName);
  return it == BuiltinFAQ().end() ? Config{} : it->second;
}

}  // namespace tavrio::faq
