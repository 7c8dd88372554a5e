/*
 * Finds the country list for a product: the mirrors are asked in order, the first body that
 * decodes ends the search, and the built-in table is read after the last failure. wireFormat
 * exists to unwrap the object around the list, so callers get a plain vector of countries.
 */
#include "core/content/countries.h"

#include <iterator>

#include "core/config/fetch.h"
#include "core/config/mirrors.h"

namespace tavrio::countries {
namespace {

// The wire form of a mirror's list.
struct wireFormat {
  std::vector<models::Country> Countries;
  // The Reader reports trouble through Done(), so its status must be checked before w may be used.
  static Result<wireFormat> FromJSON(const models::Json& v) {
    wireFormat w;
    models::Reader r(v, "countries.wireFormat");
    r.List("countries", w.Countries);
    if (auto s = r.Done(); !s.ok()) return s.error();
    return w;
  }
};

std::vector<models::Country> lumeno() {
  // Sibling product's list: ascending ISO code, flag and Russian name.
  const std::vector<std::pair<const char*, const char*>> rows = {
      {"AE", "🇦🇪 ОАЭ"},           {"AM", "🇦🇲 Армения"},       {"AT", "🇦🇹 Австрия"},
      {"AZ", "🇦🇿 Азербайджан"},   {"BE", "🇧🇪 Бельгия"},       {"BG", "🇧🇬 Болгария"},
      {"CA", "🇨🇦 Канада"},         {"CH", "🇨🇭 Швейцария"},     {"CZ", "🇨🇿 Чехия"},
      {"DE", "🇩🇪 Германия"},       {"DK", "🇩🇰 Дания"},         {"EE", "🇪🇪 Эстония"},
      {"ES", "🇪🇸 Испания"},        {"FI", "🇫🇮 Финляндия"},     {"FR", "🇫🇷 Франция"},
      {"GB", "🇬🇧 Великобритания"}, {"GE", "🇬🇪 Грузия"},        {"HK", "🇭🇰 Гонконг"},
      {"IL", "🇮🇱 Израиль"},        {"IT", "🇮🇹 Италия"},        {"JP", "🇯🇵 Япония"},
      {"KZ", "🇰🇿 Казахстан"},      {"LT", "🇱🇹 Литва"},         {"LV", "🇱🇻 Латвия"},
      {"MD", "🇲🇩 Молдова"},        {"NL", "🇳🇱 Нидерланды"},    {"NO", "🇳🇴 Норвегия"},
      {"PL", "🇵🇱 Польша"},         {"RS", "🇷🇸 Сербия"},        {"SE", "🇸🇪 Швеция"},
      {"SG", "🇸🇬 Сингапур"},       {"TH", "🇹🇭 Таиланд"},       {"TR", "🇹🇷 Турция"},        {"UA", "🇺🇦 Украина"},
      {"US", "🇺🇸 США"},
  };
  std::vector<models::Country> out;
  out.reserve(std::size(rows));
  // The rows name the code first, but Country is filled label first: {"AE", label} becomes {label,
  // "AE"}.
  for (const auto& [code, label] : rows) out.push_back({label, code});
  return out;
}

}  // namespace

const std::map<std::string, std::vector<models::Country>>& BuiltinCountries() {
  // The empty rows give the same result as a product with no row; the "lumeno" list is built once,
  // on the first call.
  static const std::map<std::string, std::vector<models::Country>> table = {
      {"tavrio", {}},
      {"kavund", {}},
      {"lumeno", lumeno()},
  };
  return table;
}

Result<std::vector<models::Country>> fetchFromSource(const Context& ctx, const std::string& address) {
  auto body = config::FetchDocument(ctx, address);
  if (!body.ok()) return body.error();
  auto w = models::Decode<wireFormat>(*body);
  if (!w.ok()) return w.error();
  return std::move(w->Countries);
}

std::vector<models::Country> LoadCountries(const Context& ctx, const std::string& productName) {
  for (const auto& src : config::MirrorAddresses(productName, "country-list.json")) {
    auto list = fetchFromSource(ctx, src);
    // Success is what counts, not length: an empty list from the first mirror is returned and
    // hides the built-in one.
    if (list.ok()) return std::move(list).value();
  }
  auto it = BuiltinCountries().find(productName);
  return it == BuiltinCountries().end() ? std::vector<models::Country>{} : it->second;
}

}  // namespace tavrio::countries
