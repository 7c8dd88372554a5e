#include <gtest/gtest.h>

#include "core/config/mirrors.h"
#include "core/content/countries.h"
#include "core/content/faq.h"
#include "fakes/fake_backend.h"

namespace tavrio {
namespace {

using fakes::FakeBackend;
using fakes::Reply;

class ContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend.Start().ok());
    const std::string b = backend.BaseURL();
    config::SetMirrors({{b + "/m1/", b + "/m2/", b + "/m3/"}, b + "/dl/"});
  }
  void TearDown() override { config::ResetMirrors(); }
  FakeBackend backend;
  Context ctx = Context::Background();
};

TEST_F(ContentTest, CountriesFallBackThroughMirrorsToTheBuiltinRow) {
  EXPECT_TRUE(countries::LoadCountries(ctx, "tavrio").empty());
  EXPECT_EQ(backend.Requests().size(), 3u);
  EXPECT_EQ(backend.Requests()[0].path, "/m1/tavrio/desktop/country-list.json");
  auto lumeno = countries::LoadCountries(ctx, "lumeno");
  ASSERT_EQ(lumeno.size(), 35u);
  EXPECT_EQ(lumeno.front().ISOCountryCode, "AE");
  EXPECT_EQ(lumeno.back().ISOCountryCode, "US");
  for (size_t i = 1; i < lumeno.size(); ++i) EXPECT_LT(lumeno[i - 1].ISOCountryCode, lumeno[i].ISOCountryCode);
  EXPECT_TRUE(countries::LoadCountries(ctx, "nosuch").empty());
}

TEST_F(ContentTest, CountriesFirstDecodableMirrorWins) {
  backend.SetDocument("/m1/tavrio/desktop/country-list.json", Reply{500, "oops"});
  backend.SetDocument("/m2/tavrio/desktop/country-list.json", Reply{200, R"({"countries":[{"iso_country_code":1}]})"});
  backend.SetDocument("/m3/tavrio/desktop/country-list.json",
                      Reply{200, R"({"countries":[{"country_label":"🇩🇪 Германия","iso_country_code":"DE"}]})"});
  auto list = countries::LoadCountries(ctx, "tavrio");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].CountryLabel, "🇩🇪 Германия");

  // An object without "countries" is an empty list, and later mirrors are not asked.
  backend.SetDocument("/m1/tavrio/desktop/country-list.json", Reply{200, R"({"other":true})"});
  backend.ClearRequests();
  EXPECT_TRUE(countries::LoadCountries(ctx, "tavrio").empty());
  EXPECT_EQ(backend.Requests().size(), 1u);
}

TEST_F(ContentTest, FAQFallbackAndDecoding) {
  faq::Config builtin = faq::LoadFAQConfig(ctx, "tavrio");
  EXPECT_EQ(builtin.MainDescription,
            "Собрали ответы на самые частые вопросы. Если вы не нашли свой — напишите нам в службу поддержки.");
  EXPECT_TRUE(builtin.Topics.empty());
  EXPECT_EQ(models::Marshal(faq::LoadFAQConfig(ctx, "kavund").ToJSON()), R"({"main_description":"","topics":[]})");

  backend.SetDocument("/m2/tavrio/desktop/help-config.json",
                      Reply{200, R"({"main_description":"M","topics":[{"id":"t1","title":"T","questions":[)"
                                 R"({"id":"q1","title":"Q?","type":"text","text":"A","link":null},)"
                                 R"({"id":"q2","title":"L","type":"link","text":"","link":"https://x/?a&b"}]}]})"});
  faq::Config c = faq::LoadFAQConfig(ctx, "tavrio");
  EXPECT_EQ(c.MainDescription, "M");
  ASSERT_EQ(c.Topics.size(), 1u);
  ASSERT_EQ(c.Topics[0].Questions.size(), 2u);
  EXPECT_FALSE(c.Topics[0].Questions[0].Link.has_value());
  EXPECT_EQ(c.Topics[0].Questions[1].Link, "https://x/?a&b");
  EXPECT_EQ(models::Marshal(c.Topics[0].Questions[0].ToJSON()),
            R"({"id":"q1","title":"Q?","type":"text","text":"A","link":null})");
}

}  // namespace
}  // namespace tavrio
