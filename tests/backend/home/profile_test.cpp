/*
 * Checks the rules for a display name and for the profile object that holds it. `check_name`
 * cleans or refuses a name as given, `name_from` picks the name to show from a stored profile or a
 * fallback, `of` extracts the profile from a larger document, and `Profiles` holds one copy in
 * memory.
 */
#include "backend/home/profile.hpp"

#include <gtest/gtest.h>

#include "backend/common/json.hpp"

namespace quorvia::profile {
namespace {

TEST(ProfileName, CheckNameTrimsAndKeepsOneShortLine) {
  struct Case {
    std::string given;
    std::optional<std::string> want;  // nothing: refused
  };
  std::string eighty_one;
  for (int i = 0; i < 81; ++i) eighty_one += "あ";
  // Trimming comes first, so line breaks at the ends are harmless and only one left inside refuses
  // the name. A blank name is accepted as empty. 80 letters pass and 81 are refused.
  const Case cases[] = {
      {"  Ana  ", "Ana"},
      {"\u00a0Ana\u3000", "Ana"},  // Unicode white space
      {"\r\nAna\n", "Ana"},
      {"", ""},
      {" \t ", ""},
      {std::string(80, 'a'), std::string(80, 'a')},
      {std::string(81, 'a'), std::nullopt},
      {eighty_one, std::nullopt},
      {"Ana\nBel", std::nullopt},
      {"Ana\rBel", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const auto got = check_name(c.given);
    if (c.want) {
      EXPECT_EQ(got.value_or("<refused>"), *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), kBadNameText);
    }
  }
}

TEST(ProfileName, NameFromFallsBackToTheAccountName) {
  struct Case {
    Json profile;
    std::optional<std::string> fallback, want;
  };
  // A chosen name is returned as it stands, spaces included. A fallback of spaces alone counts as
  // none, and a display_name that is not a string is passed over like an empty one.
  const Case cases[] = {
      {Json::object({{"display_name", " Ana "}}), "Bea", " Ana "},
      {Json::object({{"display_name", ""}}), "  Bea  ", "  Bea  "},
      {Json::object({{"display_name", ""}}), "   ", std::nullopt},
      {Json::object({{"display_name", 5}}), "Bea", "Bea"},
      {Json::object(), std::nullopt, std::nullopt},
      {Json::object(), "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::dump(c.profile) + " / " + c.fallback.value_or("<none>"));
    EXPECT_EQ(name_from(c.profile, c.fallback), c.want);
  }
}

TEST(ProfileName, OfTakesOnlyAnObjectMember) {
  EXPECT_EQ(json::dump(of(Json::object({{"profile", Json::object({{"display_name", "Ana"}})}}))),
            R"({"display_name":"Ana"})");
  EXPECT_EQ(json::dump(of(Json::object({{"profile", "Ana"}}))), "{}");
  EXPECT_EQ(json::dump(of(Json::array({1}))), "{}");
}

TEST(ProfileCopy, KeepStoresObjectsOnlyAndForgetDropsTheCopy) {
  Profiles profiles;
  EXPECT_FALSE(profiles.copy().has_value());
  EXPECT_EQ(json::dump(profiles.keep(Json::object({{"display_name", "Ana"}, {"extra", 1}}))),
            R"({"display_name":"Ana","extra":1})");
  EXPECT_EQ(json::dump(profiles.copy().value()), R"({"display_name":"Ana","extra":1})");
  // A value that is not an object replaces the copy with an empty object. The copy still exists
  // then; `forget` is what leaves none.
  EXPECT_EQ(json::dump(profiles.keep(Json("text"))), "{}");
  EXPECT_EQ(json::dump(profiles.copy().value()), "{}");
  profiles.forget();
  EXPECT_FALSE(profiles.copy().has_value());
}

}  // namespace
}  // namespace quorvia::profile
