/*
 * Checks the category file through its public functions: what is written to disk byte for byte,
 * what blank and repeated input does, and how corrupt or missing files are treated. The last
 * fixture adds a fake console, whose listing call fills the cache that the rebuild copies from.
 */
#include "halvorn/mods/skill/category.h"

#include <gmock/gmock.h>

#include "base/testing/result_matchers.h"
#include "halvorn/clients/cloudconsole/test_fixture.h"
#include "halvorn/mods/skill/test_fixture.h"

namespace halvorn::mods::skill {
namespace {

using base::testing::IsOk;
using ::testing::ElementsAre;

using CategoryTest = SkillTreeTest;

TEST(FilterAllowedCategoriesTest, TrimsDropsRepeatsAndDefaults) {
  EXPECT_THAT(FilterAllowedCategories({" ", "A", "  A ", "B"}),
              ElementsAre("A", "B"));
  EXPECT_THAT(FilterAllowedCategories({}), ElementsAre("其他"));
  EXPECT_THAT(FilterAllowedCategories({"\t", ""}), ElementsAre("其他"));
}

TEST_F(CategoryTest, UpsertRemoveAndTheFileForm) {
  ASSERT_THAT(UpsertSkillCategory(" pdf ", {"文档", " 文档", ""}), IsOk());
  ASSERT_THAT(UpsertSkillCategory("a&b", {"x<y"}), IsOk());
  // The keys come out sorted, so a&b precedes pdf although it was added later, and & and < are
  // stored as JSON escapes. Of the three categories given for pdf, the trimmed repeat and the
  // blank are gone.
  EXPECT_EQ(Read(SkillCategoriesPath()),
            "{\n  \"a\\u0026b\": [\n    \"x\\u003cy\"\n  ],\n  \"pdf\": "
            "[\n    \"文档\"\n  ]\n}");
  // Only blank categories delete the entry.
  ASSERT_THAT(UpsertSkillCategory("pdf", {" ", ""}), IsOk());
  auto m = LoadSkillCategories();
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(m->count("pdf"), 0u);
  // A blank name is an error here, while removing one below succeeds.
  EXPECT_FALSE(UpsertSkillCategory("  ", {"x"}));

  ASSERT_THAT(RemoveSkillCategoryEntry("a&b"), IsOk());
  // Removing the last entry leaves an empty object, not a missing file.
  EXPECT_EQ(Read(SkillCategoriesPath()), "{}");
  ASSERT_THAT(RemoveSkillCategoryEntry("absent"), IsOk());
  ASSERT_THAT(RemoveSkillCategoryEntry(""), IsOk());
}

// Remove finds no entry in a file it cannot parse and leaves the bytes alone; upsert starts from
// an empty map and replaces them.
TEST_F(CategoryTest, CorruptFileIsOverwrittenByUpsertAndLeftByRemove) {
  Write(SkillCategoriesPath(), "{broken");
  ASSERT_THAT(RemoveSkillCategoryEntry("x"), IsOk());
  EXPECT_EQ(Read(SkillCategoriesPath()), "{broken");
  EXPECT_FALSE(LoadAllLocalSkillLabels());
  ASSERT_THAT(UpsertSkillCategory("x", {"A"}), IsOk());
  EXPECT_EQ(Read(SkillCategoriesPath()), "{\n  \"x\": [\n    \"A\"\n  ]\n}");
}

TEST_F(CategoryTest, LabelsLeaveOutSkillsWithOnlyBlankCategories) {
  EXPECT_FALSE(LoadAllLocalSkillLabels());  // no file
  Write(SkillCategoriesPath(), R"({"a":[" x ",""],"b":[" "],"c":[]})");
  auto labels = LoadAllLocalSkillLabels();
  ASSERT_TRUE(labels);
  // Of the three skills, b and c have nothing left after trimming.
  ASSERT_EQ(labels->size(), 1u);
  ASSERT_EQ(labels->at("a").size(), 1u);
  EXPECT_EQ(labels->at("a")[0].LabelName, "x");
  EXPECT_EQ(labels->at("a")[0].LabelCode, "");
}

// The console comes up first and goes down last.
class CategoryRebuildTest : public clients::cloudconsole::ConsoleTest,
                            public SkillTree {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    Start();
  }
  void TearDown() override {
    Stop();
    ConsoleTest::TearDown();
  }
};

TEST_F(CategoryRebuildTest, OfficialEntriesFollowTheSquareOthersStay) {
  // An empty cache leaves the file alone.
  ASSERT_THAT(RebuildOfficialSkillCategoriesFromCache(SkillTree::ctx_), IsOk());
  EXPECT_FALSE(Exists(SkillCategoriesPath()));

  ASSERT_THAT(UpsertSkillCategory("local", {"mine"}), IsOk());
  // This label must be replaced by the square's, not kept beside them.
  ASSERT_THAT(UpsertSkillCategory("pdf", {"old"}), IsOk());
  console().SetSkills(nlohmann::json::array(
      {{{"skillName", "pdf"},
        {"labels",
         {{{"labelCode", "d"}, {"labelName", "文档"}},
          {{"labelCode", "o"}, {"labelName", " 办公 "}}}}},
       {{"skillName", "bare"}}}));
  ASSERT_THAT(clients::cloudconsole::ListSkills(SkillTree::ctx_, {}, {}),
              IsOk());
  ASSERT_THAT(RebuildOfficialSkillCategoriesFromCache(SkillTree::ctx_), IsOk());
  auto m = LoadSkillCategories();
  ASSERT_THAT(m, IsOk());
  // bare has no labels and gets the default; local is not in the square and keeps its own.
  const SkillCategories want = {
      {"bare", {"其他"}}, {"local", {"mine"}}, {"pdf", {"文档", "办公"}}};
  EXPECT_EQ(*m, want);
}

}  // namespace
}  // namespace halvorn::mods::skill
