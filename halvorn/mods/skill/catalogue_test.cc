/*
 * Builds small skill trees on disk and checks how they are parsed, listed, searched and stamped
 * with metadata. The catalogue fixture mixes duplicates, a group, a disabled skill and an internal
 * one, so the flat and the grouped listing of one tree can be compared. Later tests add scan tasks
 * and a fake skill square, then check the fields these fill. The tree has to be complete, and the
 * square's cache filled, before the listing under test runs.
 */
#include "halvorn/mods/skill/catalogue.h"

#include <gmock/gmock.h>

#include "base/testing/result_matchers.h"
#include "halvorn/clients/cloudconsole/test_fixture.h"
#include "halvorn/mods/skill/category.h"
#include "halvorn/mods/skill/test_fixture.h"

namespace halvorn::mods::skill {
namespace {

namespace fs = std::filesystem;
using base::testing::HasError;
using base::testing::IsOk;
using ::testing::ElementsAre;

std::vector<std::string> Names(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.Name);
  return out;
}

// Returns a pointer into `items`, valid until that vector is assigned or destroyed, and null when
// no item has the name.
const Item* Find(const std::vector<Item>& items, const std::string& name) {
  for (const auto& i : items)
    if (i.Name == name) return &i;
  return nullptr;
}

// Front matter is the first source of a trigger, and there `trigger` beats `when`: the first case
// gives "on pdf", not "never". Failing that, the first bullet under a "When to use" heading is
// taken, in whatever letter case and with one or two hash marks; three do not count. A list as the
// name empties that field alone, while YAML that does not parse empties all three.
TEST(FrontmatterTest, HeaderAndTriggerRules) {
  struct Case {
    const char* text;
    const char* name;
    const char* description;
    const char* trigger;
  } cases[] = {
      {"---\r\nname:  pdf \r\ndescription: Reads PDFs\r\ntrigger: ' on pdf '"
       "\r\nwhen: never\r\n---\r\nbody",
       "pdf", "Reads PDFs", "on pdf"},
      {"---\nname: x\nwhen: ' later '\n---\n", "x", "", "later"},
      // The closing line must end with a line feed.
      {"---\nname: x\n---", "", "", ""},
      {"no header\n## When To Use\n\n- * first use\nsecond", "", "",
       "first use"},
      {"# Title\n### when to use it\n- not this\n#when to use\n* this one", "",
       "", "this one"},
      {"---\nname: [a, b]\ndescription: ok\n---\n# When to use\n- body rule",
       "", "ok", "body rule"},
      {"---\nname: : : bad yaml [\n---\n", "", "", ""},
  };
  for (const auto& c : cases) {
    auto got = parseSkillFrontmatter(c.text);
    EXPECT_EQ(got.Name, c.name) << c.text;
    EXPECT_EQ(got.Description, c.description) << c.text;
    EXPECT_EQ(got.Trigger, c.trigger) << c.text;
  }
}

// Full-width letters and the ideographic space U+3000 fold to their ASCII forms, and runs of white
// space become one blank. The half-width kana and its voicing mark are two code points that must
// come out as the single ガ.
TEST(SearchTextTest, NormalisesWidthCaseAndSpaces) {
  EXPECT_EQ(normalizeSearchText("  ＰＤＦ\u3000 Tools\t\n x "), "pdf tools x");
  EXPECT_EQ(normalizeSearchText("ｶﾞ"), "ガ");
  EXPECT_EQ(normalizeSearchText(" \t "), "");
  EXPECT_TRUE(skillSearchTextMatches("x", "", "报表 工具", "", "报表  工具"));
  EXPECT_FALSE(skillSearchTextMatches("x", "y", "z", "w", "q"));
}

class CatalogueTest : public SkillTreeTest {
 protected:
  void SetUp() override {
    SkillTreeTest::SetUp();
    // The same name in both roots: the listing has to show one row, and the global copy wins.
    Skill(g_ + "/skills/alpha", "alpha", "global one");
    Skill(d_ + "/skills/user/alpha", "alpha", "user copy");
    Skill(d_ + "/skills/official/pack/one", "one", "member");
    Write(d_ + "/skills/official/pack/_meta.json",
          R"({"groupVersion":" 2.0 "})");
    // Three levels below user/, so the flat walk finds it but the grouped listing does not.
    Skill(d_ + "/skills/user/a/b/c", "deep");
    fs::create_directories(d_ + "/skills/user/empty-dir/sub");
    // Has no front matter, so the name has to come from the directory and the trigger from the
    // heading.
    Write(d_ + "/skills/user/noheader/SKILL.md", "# When to use\n- always\n");
    // Shares its name with the disabled user skill below; which of the two shows depends on
    // whether the user is internal.
    Skill(d_ + "/skills/official/secret", "secret", "staff only");
    Write(d_ + "/skills/official/secret/_meta.json",
          R"({"varnelInternalOnly":true})");
    Skill(d_ + "/.skills_disabled/user/secret", "secret", "public one");
    Skill(d_ + "/skills/user/myofficial-tool", "tool");
  }
};

// Eight skills give six rows, since alpha and secret occur twice.
TEST_F(CatalogueTest, FlatListing) {
  auto got = ListSkills(ctx_, "");
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(Names(*got), ElementsAre("alpha", "deep", "noheader", "one",
                                       "secret", "tool"));
  const Item* alpha = Find(*got, "alpha");
  EXPECT_EQ(alpha->Description, "global one");
  EXPECT_EQ(alpha->Scope, "global");
  EXPECT_EQ(alpha->Source, "official");
  EXPECT_EQ(alpha->Path, g_ + "/skills/alpha/SKILL.md");
  EXPECT_EQ(alpha->InstallStatus, "installed");

  const Item* one = Find(*got, "one");
  EXPECT_EQ(one->GroupName, "pack");
  EXPECT_EQ(one->GroupVersion, "2.0");
  EXPECT_EQ(one->Scope, "project");
  EXPECT_TRUE(one->Enabled);

  const Item* noheader = Find(*got, "noheader");
  EXPECT_EQ(noheader->Description, "");
  EXPECT_EQ(noheader->Trigger, "always");
  EXPECT_EQ(noheader->Source, "user");

  // Hidden internal skill: the later one of that name shows instead.
  const Item* secret = Find(*got, "secret");
  EXPECT_EQ(secret->Description, "public one");
  EXPECT_FALSE(secret->Enabled);

  // "official" anywhere in the path makes the source official.
  EXPECT_EQ(Find(*got, "tool")->Source, "official");

  // For an internal user the official copy is no longer hidden and takes the name back from the
  // disabled one. Pointers found above die with the next assignment.
  clients::cloudconsole::SetInternalUserProbeForTest(
      [](const base::Context&) { return true; });
  got = ListSkills(ctx_, "");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(Find(*got, "secret")->Description, "staff only");
}

// A folder whose direct children are skills becomes one row with the members embedded, so "one"
// shows up inside pack and not beside it.
TEST_F(CatalogueTest, GroupedListing) {
  auto got = ListGroupedSkills(ctx_, "");
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(Names(*got),
              ElementsAre("alpha", "noheader", "pack", "secret", "tool"));
  const Item* pack = Find(*got, "pack");
  EXPECT_TRUE(pack->IsCombinationSkill);
  // A group's path is its directory, where a single skill's path is its SKILL.md; GetSkillDir has
  // to return the directory for both.
  EXPECT_EQ(pack->Path, d_ + "/skills/official/pack");
  EXPECT_EQ(pack->Version, "2.0");
  EXPECT_EQ(pack->Description, "");
  ASSERT_EQ(pack->EmbeddedSkills.size(), 1u);
  EXPECT_EQ(pack->EmbeddedSkills[0].Name, "one");
  EXPECT_EQ(pack->EmbeddedSkills[0].SkillPath,
            d_ + "/skills/official/pack/one/SKILL.md");
  EXPECT_EQ(GetSkillDir(*pack), d_ + "/skills/official/pack");
  EXPECT_EQ(GetSkillDir(*Find(*got, "alpha")), g_ + "/skills/alpha");

  // The five rows split by kind: pack goes to the group map, the other four to the skill map.
  auto maps = SkillListToMap(*got);
  EXPECT_EQ(maps.SkillGroupMap.count("pack"), 1u);
  EXPECT_EQ(maps.SkillMap.count("pack"), 0u);
  EXPECT_EQ(maps.SkillMap.size(), 4u);
}

TEST_F(CatalogueTest, NameSearch) {
  // Folds to "member", the description of the skill "one"; a group is kept when one of its members
  // matches.
  auto got = ListGroupedSkills(ctx_, "ＭＥＭＢＥＲ");
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(Names(*got), ElementsAre("pack"));  // by its member
  got = ListSkills(ctx_, "GLOBAL   one");
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(Names(*got), ElementsAre("alpha"));
  // A query of blanks normalises to empty and filters nothing.
  got = ListSkills(ctx_, "   ");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->size(), 6u);
}

// With user/ replaced by a file, noheader and tool disappear without an error. The secret row
// stays because it comes from the disabled tree.
TEST_F(CatalogueTest, ListingDirectoryThatIsAFileListsNothing) {
  fs::remove_all(d_ + "/skills/user");
  Write(d_ + "/skills/user", "not a directory");
  auto got = ListGroupedSkills(ctx_, "");
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(Names(*got), ElementsAre("alpha", "pack", "secret"));
}

TEST_F(CatalogueTest, BothRootsTheSameMakeEverythingGlobalOfficial) {
  SetSkillRoots(d_, d_);
  auto got = ListSkills(ctx_, "");
  ASSERT_THAT(got, IsOk());
  // On an empty list the loop below would pass without checking anything.
  ASSERT_FALSE(got->empty());
  for (const auto& i : *got) {
    EXPECT_EQ(i.Scope, "global") << i.Name;
    EXPECT_EQ(i.Source, "official") << i.Name;
  }
}

TEST_F(CatalogueTest, SecurityState) {
  OpenStore();
  Skill(d_ + "/skills/user/legacy", "legacy");
  Skill(d_ + "/skills/user/stamped", "stamped");
  Write(d_ + "/skills/user/stamped/_meta.json", R"({"contentSha256":"aa"})");
  Skill(d_ + "/skills/user/rescanned", "rescanned");
  // The hash "new" matches neither task, whose hashes are old1 and old2, so the newest task of
  // that name is shown: the one stamped 2000 beats the one stamped 1000.
  Write(d_ + "/skills/user/rescanned/_meta.json", R"({"contentSha256":"new"})");
  AddTask("t-old", "rescanned", "old1", "done", "dangerous", 1000);
  AddTask("t-newer", "rescanned", "old2", "done", "safe", 2000,
          R"({"detail":{"why":"ok"}})");
  AddTask("t-alpha", "alpha", "", "done", "dangerous", 3000);

  auto got = ListSkills(ctx_, "");
  ASSERT_THAT(got, IsOk());
  auto legacy = Find(*got, "legacy")->Security;
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->Status, "done");
  EXPECT_EQ(legacy->Confidence, "safe");
  EXPECT_TRUE(legacy->IsLegacyPassed);

  auto stamped = Find(*got, "stamped")->Security;
  EXPECT_EQ(stamped->Status, "failed");
  EXPECT_EQ(stamped->LastError, "security check record not found");
  EXPECT_FALSE(stamped->IsLegacyPassed);

  auto rescanned = Find(*got, "rescanned")->Security;
  EXPECT_EQ(rescanned->TaskID, "t-newer");
  EXPECT_EQ(rescanned->Confidence, "safe");
  ASSERT_TRUE(rescanned->Detail);
  EXPECT_EQ(base::DumpJson(*rescanned->Detail), R"({"why":"ok"})");

  // A global skill shows the legacy record whatever the table holds.
  auto alpha = Find(*got, "alpha")->Security;
  EXPECT_TRUE(alpha->IsLegacyPassed);
  EXPECT_EQ(alpha->TaskID, "");
}

// Input that is empty, broken, not an object or without a usable "detail" gives no value. The
// detail itself may be an array, and blanks around the object are accepted.
TEST(SecurityDetailTest, OnlyANonNullDetailOfAnObject) {
  EXPECT_FALSE(parseSecurityDetail(""));
  EXPECT_FALSE(parseSecurityDetail("[1]"));
  EXPECT_FALSE(parseSecurityDetail(R"({"detail":null})"));
  EXPECT_FALSE(parseSecurityDetail(R"({"other":1})"));
  EXPECT_FALSE(parseSecurityDetail("{broken"));
  auto d = parseSecurityDetail(R"( {"detail":[1,{"a":2}]} )");
  ASSERT_TRUE(d);
  EXPECT_EQ(base::DumpJson(*d), R"([1,{"a":2}])");
}

using MetadataTest = SkillTreeTest;

TEST_F(MetadataTest, WriteKeepsOtherKeysAndSortsThem) {
  const std::string dir = d_ + "/skills/user/x";
  Write(
      dir + "/_meta.json",
      R"({"zeta":[1],"varnelInternalOnly":true,"version":"0.1","groupName":"g"})");
  Metadata m;
  // Values are trimmed before they are stored, and a blank one leaves its key as it was: version
  // goes from "0.1" to "1.0" while groupName keeps "g".
  m.Version = " 1.0 ";
  m.ContentSha256 = "ab";
  m.GroupName = "  ";
  ASSERT_THAT(writeSkillMetadata(dir, m), IsOk());
  EXPECT_EQ(Read(dir + "/_meta.json"),
            "{\n  \"contentSha256\": \"ab\",\n  \"groupName\": \"g\",\n  "
            "\"varnelInternalOnly\": true,\n  \"version\": \"1.0\",\n  "
            "\"zeta\": [\n    1\n  ]\n}");
  auto read = parseMetadataFile(dir + "/_meta.json");
  EXPECT_TRUE(read.VarnelInternalOnly);
  EXPECT_EQ(read.Version, "1.0");

  // Nothing to stamp: the file is left as it is.
  Write(dir + "/_meta.json", "[1,2]");
  ASSERT_THAT(writeSkillMetadata(dir, Metadata{}), IsOk());
  EXPECT_EQ(Read(dir + "/_meta.json"), "[1,2]");
  // With a value to write, the file has to be parsed, and a JSON array cannot take keys, so the
  // call fails and names the file.
  EXPECT_THAT(writeSkillMetadata(dir, m),
              HasError(::testing::StartsWith("parse skill metadata " + dir +
                                             "/_meta.json: ")));
  // A missing file is a new object; an invalid one reads as empty.
  const std::string fresh = d_ + "/skills/user/fresh";
  fs::create_directories(fresh);
  ASSERT_THAT(writeSkillMetadata(fresh, m), IsOk());
  EXPECT_EQ(Read(fresh + "/_meta.json"),
            "{\n  \"contentSha256\": \"ab\",\n  \"version\": \"1.0\"\n}");
  EXPECT_EQ(parseMetadataFile(dir + "/_meta.json").Version, "");
}

TEST_F(MetadataTest, FindSkillFilesWalksInLexicalOrder) {
  // Made out of order, so creation cannot explain the result. Within a/, "SKILL.md" precedes "x"
  // because upper-case letters sort first in ASCII.
  Skill(d_ + "/t/b", "b");
  Skill(d_ + "/t/a/x", "x");
  Write(d_ + "/t/a/skill.md", "lower case is no skill");
  Skill(d_ + "/t/a", "a");
  auto got = findSkillFiles(d_ + "/t");
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(*got, ElementsAre(d_ + "/t/a/SKILL.md", d_ + "/t/a/x/SKILL.md",
                                d_ + "/t/b/SKILL.md"));
}

// Joins the fake console with the skill tree. The tree starts after the console and stops before
// it, and tests write SkillTree::ctx_ to name the tree's context.
class SquareInfoTest : public clients::cloudconsole::ConsoleTest,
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

TEST_F(SquareInfoTest, OfficialSkillsTakeSquareInfoUserSkillsLocalLabels) {
  Skill(g_ + "/skills/pdf", "pdf");
  Write(g_ + "/skills/pdf/_meta.json", R"({"version":"1.0"})");
  Skill(d_ + "/skills/official/suite/a", "suite-a");
  Skill(d_ + "/skills/user/mine", "mine");
  Skill(d_ + "/skills/user/pdf-copy", "pdf-copy");
  ASSERT_THAT(UpsertSkillCategory("mine", {"自用"}), IsOk());

  console().SetSkills(nlohmann::json::array(
      {{{"skillName", "pdf"},
        {"code", "c-pdf"},
        {"version", "2.0"},
        {"name", "PDF 工具"},
        {"remark", "读 PDF"},
        {"icon", "i.png"},
        {"authorInfo", {{"authorId", "u1"}, {"authorName", "Ann"}}},
        {"labels", {{{"labelCode", "d"}, {"labelName", "文档"}}}}},
       {{"skillName", "suite"},
        {"code", "c-suite"},
        {"isCombinationSkill", true},
        {"name", "Suite"},
        {"embeddedSkills",
         {{{"skillName", "suite-a"}, {"name", "Suite A"}, {"remark", "ra"}}}}},
       {{"skillName", "mine"}, {"name", "not for user skills"}}}));
  types::LocalSkillMaps local;
  local.SkillMap["pdf"].Version = "1.0";
  local.SkillMap["pdf"].Source = "official";
  // Fills the square cache, which the local listing reads for display names, labels and codes.
  ASSERT_THAT(clients::cloudconsole::ListSkills(SkillTree::ctx_, {}, local),
              IsOk());

  auto flat = ListSkills(SkillTree::ctx_, "");
  ASSERT_THAT(flat, IsOk());
  const Item* pdf = Find(*flat, "pdf");
  EXPECT_EQ(pdf->InstallStatus, "updatable");
  EXPECT_EQ(pdf->SkillCode, "c-pdf");
  EXPECT_EQ(pdf->LatestVersion, "2.0");
  EXPECT_EQ(pdf->DisplayName, "PDF 工具");
  EXPECT_EQ(pdf->Remark, "读 PDF");
  EXPECT_EQ(pdf->Icon, "i.png");
  EXPECT_EQ(base::DumpJson(pdf->AuthorInfo),
            R"({"authorId":"u1","authorName":"Ann"})");
  EXPECT_EQ(base::DumpJson(pdf->Labels),
            R"([{"labelCode":"d","labelName":"文档"}])");

  // The square also has a "mine", but the display name of a user skill stays empty; its label
  // comes from the category file, which stores no codes.
  const Item* mine = Find(*flat, "mine");
  EXPECT_EQ(mine->DisplayName, "");
  EXPECT_EQ(base::DumpJson(mine->Labels),
            R"([{"labelCode":"","labelName":"自用"}])");

  // Matches the member's name in the square, "Suite A"; its local name, suite-a, has a hyphen
  // instead of the space.
  auto grouped = ListGroupedSkills(SkillTree::ctx_, "suite a");
  ASSERT_THAT(grouped, IsOk());
  ASSERT_THAT(Names(*grouped), ElementsAre("suite"));
  const Item& suite = (*grouped)[0];
  EXPECT_EQ(suite.DisplayName, "Suite");
  EXPECT_EQ(suite.EmbeddedSkills[0].DisplayName, "Suite A");
  EXPECT_EQ(suite.EmbeddedSkills[0].Remark, "ra");
  EXPECT_TRUE(suite.Labels.is_array());  // set even when the square has none
}

}  // namespace
}  // namespace halvorn::mods::skill
