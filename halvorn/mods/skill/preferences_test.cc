/*
 * Checks the preferences calls through the file they leave on disk: its exact text, its
 * modification time and its handling of content that is empty or malformed.
 */
#include "halvorn/mods/skill/preferences.h"

#include <gmock/gmock.h>

#include <regex>

#include "base/testing/result_matchers.h"
#include "halvorn/mods/skill/test_fixture.h"

namespace halvorn::mods::skill {
namespace {

namespace fs = std::filesystem;
using base::testing::IsOk;

using PreferencesTest = SkillTreeTest;

TEST_F(PreferencesTest, SaveCreatesTheFileAndKeepsOneMemberPerName) {
  // The data root does not exist yet, so the first save has to create the directory too.
  ASSERT_FALSE(Exists(d_));
  ASSERT_THAT(SaveSkillPreference("pdf", true), IsOk());
  // Names are case-sensitive here, unlike lock keys, so "PDF" and "pdf" are two members. "PDF"
  // comes first in the file because capitals sort before small letters.
  ASSERT_THAT(SaveSkillPreference("PDF", true), IsOk());
  ASSERT_THAT(SaveSkillPreference("pdf", false), IsOk());
  const std::string text = Read(PreferencesFilePath());
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\{
  "PDF": \{
    "enabled": true,
    "updatedAt": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"
  \},
  "pdf": \{
    "enabled": false,
    "updatedAt": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"
  \}
\})")))
      << text;
  auto prefs = LoadSkillPreferences();
  ASSERT_THAT(prefs, IsOk());
  EXPECT_EQ(prefs->size(), 2u);
  EXPECT_FALSE(prefs->at("pdf").Enabled);
  EXPECT_TRUE(prefs->at("PDF").Enabled);
}

TEST_F(PreferencesTest, RemoveTouchesTheFileOnlyWhenTheMemberExists) {
  ASSERT_THAT(SaveSkillPreference("pdf", true), IsOk());
  const auto path = PreferencesFilePath();
  // Setting the time back an hour makes any rewrite visible, even where file times are coarse.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(path, old);
  ASSERT_THAT(RemoveSkillPreference("other"), IsOk());
  EXPECT_EQ(fs::last_write_time(path), old);
  ASSERT_THAT(RemoveSkillPreference("pdf"), IsOk());
  EXPECT_EQ(Read(path), "{}");
}

TEST_F(PreferencesTest, EmptyNullAndBrokenFiles) {
  const auto path = PreferencesFilePath();
  for (const char* empty : {"", "{}", "null", " \n null \n"}) {
    Write(path, empty);
    auto prefs = LoadSkillPreferences();
    ASSERT_THAT(prefs, IsOk()) << empty;
    EXPECT_TRUE(prefs->empty()) << empty;
  }
  // One sample for each level of checking: text that is not JSON, a top level that is not an
  // object, and a field of the wrong type.
  for (const char* broken : {"not json", "[1]", R"({"a":{"enabled":"yes"}})"}) {
    Write(path, broken);
    EXPECT_FALSE(LoadSkillPreferences()) << broken;
    // A remove leaves what it cannot read alone.
    ASSERT_THAT(RemoveSkillPreference("a"), IsOk());
    EXPECT_EQ(Read(path), broken);
  }
  // A save replaces it with its one member.
  ASSERT_THAT(SaveSkillPreference("x", true), IsOk());
  // The last broken text had a member "a"; a size of 1 shows that nothing of it was carried over.
  auto prefs = LoadSkillPreferences();
  ASSERT_THAT(prefs, IsOk());
  EXPECT_EQ(prefs->size(), 1u);
  EXPECT_TRUE(prefs->at("x").Enabled);
}

}  // namespace
}  // namespace halvorn::mods::skill
