// The skill name rule and the conflict table of imports.
#include "halvorn/apis/service/skill/names.h"

#include <gtest/gtest.h>

#include "halvorn/apis/webservice/error/api_error.h"
#include "halvorn/apis/webservice/testutil/testutil.h"
#include "halvorn/mods/skill/catalogue.h"
#include "halvorn/mods/skill/test_fixture.h"

namespace halvorn::apis::service::skill {
namespace {

using mods::skill::SkillTreeTest;

using webservice::testutil::APIErrorCode;

// Only the name is filled in, as that is the one item field the import check reads from incoming
// items.
Item Incoming(const std::string& name) {
  Item i;
  i.Name = name;
  return i;
}

// Covers both length limits (64 bytes pass, 65 fail) and each hyphen position the rule refuses.
// The accented letter fails because its bytes lie outside a-z and 0-9.
TEST(SkillNameRule, Table) {
  for (const char* ok : {"a", "a-b", "a1-2b", "0"}) {
    EXPECT_TRUE(validSkillName(ok)) << ok;
  }
  EXPECT_TRUE(validSkillName(std::string(64, 'x')));
  for (const char* bad : {"", "-a", "a-", "a--b", "A", "a_b", "a b", "é"}) {
    EXPECT_FALSE(validSkillName(bad)) << bad;
  }
  EXPECT_FALSE(validSkillName(std::string(65, 'x')));
}

// Opens the store on top of the skill tree fixture, since the import check fails for a non-empty
// item list when there is no database.
class ConflictTest : public SkillTreeTest {
 protected:
  void SetUp() override {
    SkillTreeTest::SetUp();
    OpenStore();
  }
  base::Status Check(const std::string& group, std::vector<std::string> names,
                     bool overwrite, const std::string& scope) {
    std::vector<Item> items;
    for (auto& n : names) items.push_back(Incoming(n));
    return ensureImportableSkillNames(group, items, overwrite, scope);
  }
};

// Each row installs one skill named foo and imports the same name. The rows cover enabled and
// disabled halves of both trees, and show that replacing a global skill needs the scope "global"
// as well as overwrite.
TEST_F(ConflictTest, Table) {
  struct Case {
    const char* name;
    const char* existing;  // relative to the temp root
    bool overwrite;
    const char* scope;
    const char* code;  // "" for success
    bool removed;
  } cases[] = {
      {"user skill", "data/skills/user/foo", false, "", "SKILL_003", false},
      {"user skill, overwrite", "data/skills/user/foo", true, "", "", true},
      {"disabled user skill", "data/.skills_disabled/user/foo", false, "",
       "SKILL_003", false},
      {"global skill", "glob/skills/foo", false, "global", "SKILL_006", false},
      {"global skill, overwrite, project scope", "glob/skills/foo", true,
       "project", "SKILL_006", false},
      {"global skill, overwrite, empty scope", "glob/.skills_disabled/foo",
       true, "", "SKILL_006", false},
      {"global skill, overwrite, global scope", "glob/skills/foo", true,
       "global", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Skill(c.existing, "foo", "d");
    auto st = Check("", {"foo"}, c.overwrite, c.scope);
    EXPECT_EQ(st ? "" : APIErrorCode(st.error()), std::string(c.code));
    // A refused import must leave the installed skill in place, so its presence is checked for
    // failures too.
    EXPECT_EQ(Exists((root_ / c.existing).string()), !c.removed);
    // Clears what a refused row left behind; otherwise that foo would conflict in the next row as
    // well.
    std::filesystem::remove_all(root_ / c.existing);
  }
}

TEST_F(ConflictTest, GroupsGoWhole) {
  // A member of an installed group: the whole group is replaced.
  Skill("data/skills/official/suite/one", "one", "d");
  // The import below names only "two", yet "one" must go with it, because a grouped item is filed
  // as a group conflict under its own name.
  Skill("data/skills/official/suite/two", "two", "d");
  Write("data/skills/official/suite/_meta.json", R"({"groupVersion":"1"})");
  ASSERT_TRUE(Check("", {"two"}, true, ""));
  EXPECT_FALSE(Exists((root_ / "data/skills/official/suite").string()));

  // A group import named like an installed group replaces it.
  Skill("data/skills/official/suite/one", "one", "d");
  Write("data/skills/official/suite/_meta.json", R"({"groupVersion":"1"})");
  // The incoming member "x" is new, so the conflict comes from the group name alone.
  auto st = Check("suite", {"x"}, false, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "skill or skill group already exists, name: suite");
  ASSERT_TRUE(Check("suite", {"x"}, true, ""));
  EXPECT_FALSE(Exists((root_ / "data/skills/official/suite").string()));

  // A group named like one of its own members.
  st = Check("dup", {"a", "dup"}, true, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "duplicate incoming skill or group name: dup");

  // A skill installed flat with group metadata is removed alone, never the
  // tree root it lies in.
  Skill("data/skills/official/flat", "flat", "d");
  Write("data/skills/official/flat/_meta.json", R"({"groupName":"g"})");
  Skill("data/skills/official/other", "other", "d");
  // The parent of the flat skill's directory is the tree root, which may not be removed, so the
  // removal falls back to the skill's own directory.
  ASSERT_TRUE(Check("", {"flat"}, true, ""));
  EXPECT_FALSE(Exists((root_ / "data/skills/official/flat").string()));
  EXPECT_TRUE(Exists((root_ / "data/skills/official/other/SKILL.md").string()));

  // A SKILL.md lying in a tree root is never removed with the root.
  Write("data/skills/user/SKILL.md", "---\nname: rooted\n---\n");
  Skill("data/skills/user/keep", "keep", "d");
  // Overwrite is allowed, but the directory to remove would be data/skills/user itself, so the
  // import fails and the neighbouring skill stays.
  st = Check("", {"rooted"}, true, "");
  ASSERT_FALSE(st);
  EXPECT_TRUE(Exists((root_ / "data/skills/user/keep/SKILL.md").string()));
}

TEST_F(ConflictTest, RunningScanBlocksTheName) {
  // Nothing named foo is installed, so the refusal can come only from the task row. Overwrite and
  // the global scope do not lift it.
  AddTask("t1", "foo", "", "retrying", "", 1);
  auto st = Check("", {"foo"}, true, "global");
  ASSERT_FALSE(st);
  EXPECT_EQ(APIErrorCode(st.error()), "SKILL_007");
  EXPECT_EQ(st.error().message(),
            "skill security check is in progress, please retry later: foo");
  // A newer, finished row for the same name lifts the block although the older one still says
  // retrying: only the latest row counts.
  AddTask("t2", "foo", "", "done", "safe", 2);
  EXPECT_TRUE(Check("", {"foo"}, true, "global"));
}

}  // namespace
}  // namespace halvorn::apis::service::skill
