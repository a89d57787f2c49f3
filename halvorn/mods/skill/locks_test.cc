/*
 * Runs the locks, the directory move and the enable and disable calls against real threads and
 * real directories. The fixture supplies a data root `d_` and a global root `g_`, and each root
 * has an enabled half `skills` and a disabled half `.skills_disabled`. Most cases plant a skill in
 * one half, switch it by name or by path, and then look at the disk, because a success status
 * alone may also mean that nothing had to move. Steps inside one test build on the tree the
 * earlier steps left, so their order matters.
 */
#include "halvorn/mods/skill/locks.h"

#include <gmock/gmock.h>

#include <atomic>
#include <thread>

#include "base/testing/result_matchers.h"
#include "halvorn/mods/skill/catalogue.h"
#include "halvorn/mods/skill/preferences.h"
#include "halvorn/mods/skill/test_fixture.h"

namespace halvorn::mods::skill {
namespace {

namespace fs = std::filesystem;
using base::testing::HasError;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::StartsWith;

TEST(SkillLockKeysTest, TrimmedLowerCasedDistinctSorted) {
  // " A " trims and lower-cases to "a" and merges with the plain "a", and the tab is blank and
  // goes. "äbc" sorts last because strings compare by bytes and a UTF-8 "ä" starts above the ASCII
  // range.
  EXPECT_THAT(normalizeSkillLockKeys({"b", " A ", "a", "\t", "ÄBC"}),
              ElementsAre("a", "b", "äbc"));
  EXPECT_TRUE(normalizeSkillLockKeys({" ", ""}).empty());
}

TEST(SkillLockTest, SectionsOfOneKeyNeverOverlapAndTheRegistryEmpties) {
  // No key: the function runs without any lock.
  bool ran = false;
  // The single blank name normalizes to no key, so the registry must be empty even while the
  // function is running, not just after it.
  ASSERT_THAT(WithSkillNamesLocked({" "},
                                   [&] {
                                     ran = true;
                                     EXPECT_EQ(SkillLockRegistrySize(), 0u);
                                     return base::Ok();
                                   }),
              IsOk());
  EXPECT_TRUE(ran);

  // Number of threads inside the section at this moment. `fetch_add` returns the count from before
  // the increment, so anything but 0 means another thread was already in.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::jthread> threads;
  // Each set yields the key "pdf" in another spelling or next to another key, so any two of them
  // must exclude each other. The sets with "x" or "y" also take two locks per section.
  const std::vector<std::vector<std::string>> sets = {
      {"Pdf"}, {" pdf "}, {"x", "PDF"}, {"pdf", "y"}};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Thread 0 starts at set 0 and thread 5 at set 1, and each moves on one set per round, so
        // different spellings compete for the lock throughout the 400 sections.
        auto st = WithSkillNamesLocked(sets[(t + i) % sets.size()], [&] {
          if (inside.fetch_add(1) != 0) overlapped = true;
          // Giving up the processor while inside invites another thread in, which makes a missing
          // lock show up far more often.
          std::this_thread::yield();
          inside.fetch_sub(1);
          return base::Ok();
        });
        EXPECT_TRUE(st);
      }
    });
  }
  // Destroying a `jthread` joins it. The checks below hold only once no thread can still be
  // holding or awaiting a key.
  threads.clear();
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(SkillLockRegistrySize(), 0u);

  // The function's error comes back and the locks are still released.
  EXPECT_THAT(WithSkillNamesLocked({"pdf"}, [] { return base::Fail("boom"); }),
              HasError("boom"));
  EXPECT_EQ(SkillLockRegistrySize(), 0u);
}

using MoveSkillDirTest = SkillTreeTest;

TEST_F(MoveSkillDirTest, Cases) {
  // The cases share these two paths: after the first move only `b` exists, and it stays the good
  // copy with content "1" to the end.
  const std::string a = d_ + "/a", b = d_ + "/b";
  // Plain move.
  Write(a + "/f", "1");
  ASSERT_THAT(MoveSkillDir(a, b), IsOk());
  EXPECT_FALSE(Exists(a));
  EXPECT_EQ(Read(b + "/f"), "1");
  // Source gone, target there: done already.
  ASSERT_THAT(MoveSkillDir(a, b), IsOk());
  // Both there: the stale source goes, the target stays as it was.
  Write(a + "/f", "stale");
  ASSERT_THAT(MoveSkillDir(a, b), IsOk());
  EXPECT_FALSE(Exists(a));
  // "1" rather than "stale" proves that the target was kept and not overwritten by the source.
  EXPECT_EQ(Read(b + "/f"), "1");
  // One directory under two spellings is never removed.
  ASSERT_THAT(MoveSkillDir(b, d_ + "/./b"), IsOk());
  // The link and `b` both exist but are one directory. Handling them as two would apply the rule
  // that the source goes, and so delete the only copy.
  fs::create_directory_symlink(b, d_ + "/link");
  ASSERT_THAT(MoveSkillDir(b, d_ + "/link"), IsOk());
  EXPECT_EQ(Read(b + "/f"), "1");

  EXPECT_THAT(MoveSkillDir(d_ + "/none", d_ + "/none2"),
              HasError("source skill dir not found: " + d_ + "/none"));
  // An ordinary file in either position is refused, so the move neither treats a file as a skill
  // nor replaces one.
  Write(d_ + "/file", "x");
  EXPECT_THAT(MoveSkillDir(d_ + "/file", d_ + "/c"),
              HasError("source skill path is not a dir: " + d_ + "/file"));
  EXPECT_THAT(MoveSkillDir(b, d_ + "/file"),
              HasError("target skill path is not a dir: " + d_ + "/file"));
  // The parent is not created on demand, so the move itself fails. Only the fixed prefix is
  // compared, which leaves the rest of the message free to vary.
  EXPECT_THAT(MoveSkillDir(b, d_ + "/missing-parent/b"),
              HasError(StartsWith("move skill dir failed: ")));
}

// Names the two places a skill of the data root's `user` tree can be in: "x" is either
// `skills/user/x` or `.skills_disabled/user/x` below `d_`.
class EnableDisableTest : public SkillTreeTest {
 protected:
  std::string UserOn(const std::string& n) { return d_ + "/skills/user/" + n; }
  std::string UserOff(const std::string& n) {
    return d_ + "/.skills_disabled/user/" + n;
  }
};

// For these skills the directory's place is the whole state, so a switch must leave no preferences
// file behind.
TEST_F(EnableDisableTest, UserSkillMovesBetweenHalvesWithoutPreference) {
  Skill(UserOff("x"), "x");
  ASSERT_THAT(EnableSkill(ctx_, "x", false), IsOk());
  EXPECT_TRUE(Exists(UserOn("x") + "/SKILL.md"));
  EXPECT_FALSE(Exists(UserOff("x")));
  EXPECT_FALSE(Exists(PreferencesFilePath()));
  // Already enabled: a skill of the data root must lie in the other half.
  EXPECT_THAT(EnableSkill(ctx_, "x", false),
              HasError("skill path invalid: " + UserOn("x") + "/SKILL.md"));
  ASSERT_THAT(DisableSkill(ctx_, "x"), IsOk());
  EXPECT_TRUE(Exists(UserOff("x") + "/SKILL.md"));
  // Unknown names, and members of groups, change nothing.
  Skill(d_ + "/skills/user/pack/member", "member");
  // "member" lies inside "pack", and only the group is listed. The name therefore matches no
  // listed skill and the call succeeds without a move.
  ASSERT_THAT(DisableSkill(ctx_, "member"), IsOk());
  ASSERT_THAT(DisableSkill(ctx_, "nobody"), IsOk());
  EXPECT_TRUE(Exists(d_ + "/skills/user/pack/member/SKILL.md"));
  // A group moves whole.
  ASSERT_THAT(DisableSkill(ctx_, "pack"), IsOk());
  EXPECT_TRUE(Exists(d_ + "/.skills_disabled/user/pack/member/SKILL.md"));
}

// With both roots in one directory the data root's skills still switch
// between their own halves, and its sub-tree folders, listed as groups there,
// never move (disabling "user" would otherwise remove every skill in it).
TEST_F(EnableDisableTest, SharedRootKeepsUserSkillsInTheirTrees) {
  // Now `.skills_disabled/user/x` lies below the global root as well as the data root. The refusal
  // that follows shows that the data root's rule wins, since a global skill could be disabled
  // twice without an error.
  SetSkillRoots(d_, d_);
  Skill(UserOff("x"), "x");
  EXPECT_THAT(DisableSkill(ctx_, "x"),
              HasError("skill path invalid: " + UserOff("x") + "/SKILL.md"));
  EXPECT_TRUE(Exists(UserOff("x") + "/SKILL.md"));
  ASSERT_THAT(EnableSkill(ctx_, "x", false), IsOk());
  EXPECT_TRUE(Exists(UserOn("x") + "/SKILL.md"));
  EXPECT_FALSE(Exists(PreferencesFilePath()));

  // With "x" enabled and "y" disabled, a `user` folder exists in both halves. Moving it as a group
  // would meet the case where both source and target are present, and the source folder would be
  // deleted with its skills.
  Skill(UserOff("y"), "y");
  EXPECT_THAT(DisableSkill(ctx_, "user"),
              HasError(StartsWith("skill path invalid: ")));
  EXPECT_THAT(EnableSkill(ctx_, "user", false),
              HasError(StartsWith("skill path invalid: ")));
  EXPECT_TRUE(Exists(UserOn("x") + "/SKILL.md"));
  EXPECT_TRUE(Exists(UserOff("y") + "/SKILL.md"));

  // A global skill of the shared root still follows the global rule.
  Skill(d_ + "/skills/g1", "g1");
  ASSERT_THAT(DisableSkill(ctx_, "g1"), IsOk());
  EXPECT_TRUE(Exists(d_ + "/.skills_disabled/g1/SKILL.md"));
  // The entry has to exist here, unlike for "x" above: a direct child of `skills` is a global
  // skill, and its switch saves the choice.
  EXPECT_FALSE(LoadSkillPreferences()->at("g1").Enabled);
}

TEST_F(EnableDisableTest, GlobalSkillRecordsTheChoice) {
  Skill(g_ + "/.skills_disabled/g1", "g1");
  ASSERT_THAT(EnableSkill(ctx_, "g1", false), IsOk());
  EXPECT_TRUE(Exists(g_ + "/skills/g1/SKILL.md"));
  auto prefs = LoadSkillPreferences();
  ASSERT_THAT(prefs, IsOk());
  // A global switch has two effects, the move and the saved choice, so both are checked after each
  // direction.
  EXPECT_TRUE(prefs->at("g1").Enabled);
  // Enabling again is a move onto itself and saves the choice again.
  ASSERT_THAT(EnableSkill(ctx_, "g1", false), IsOk());
  ASSERT_THAT(DisableSkill(ctx_, "g1"), IsOk());
  EXPECT_TRUE(Exists(g_ + "/.skills_disabled/g1/SKILL.md"));
  EXPECT_FALSE(LoadSkillPreferences()->at("g1").Enabled);
}

TEST_F(EnableDisableTest, ConcurrentSwitchesOfOneNameNeverLoseTheSkill) {
  // The two skills follow different rules under the same load: "busy" refuses a switch to the half
  // it is already in, while "gbusy" accepts it.
  Skill(UserOn("busy"), "busy");
  Write(UserOn("busy") + "/data/file.txt", "payload");
  Skill(g_ + "/skills/gbusy", "gbusy");
  std::atomic<int> enable_ok{0}, disable_ok{0}, refused{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Thread and round numbers alternate the direction: in round 0 threads 0, 2 and 4 enable
        // while 1, 3 and 5 disable, so opposite moves of one directory compete.
        const bool enable = (t + i) % 2 == 0;
        auto st = enable ? EnableSkill(ctx_, "busy", false)
                         : DisableSkill(ctx_, "busy");
        if (st) {
          (enable ? enable_ok : disable_ok)++;
        } else {
          // A thread that comes too late finds the skill already in the wanted half. That must be
          // the only way to fail; a failed move would mean that two switches had overlapped.
          EXPECT_THAT(st.error().message(), StartsWith("skill path invalid: "));
          refused++;
        }
        auto g = enable ? EnableSkill(ctx_, "gbusy", false)
                        : DisableSkill(ctx_, "gbusy");
        EXPECT_TRUE(g) << g.error().message();
      }
    });
  }
  threads.clear();
  // 6 threads times 20 rounds gives 120 attempts, each counted once under one of the three
  // outcomes.
  EXPECT_EQ(enable_ok + disable_ok + refused, 120);
  // Switches alternate: each success moves it to the other half.
  EXPECT_LE(std::abs(enable_ok - disable_ok), 1);
  const bool on = Exists(UserOn("busy"));
  // Exactly one half may hold the skill: neither would be a loss, both a duplicate.
  EXPECT_NE(on, Exists(UserOff("busy")));
  EXPECT_EQ(Read((on ? UserOn("busy") : UserOff("busy")) + "/data/file.txt"),
            "payload");
  EXPECT_NE(Exists(g_ + "/skills/gbusy"),
            Exists(g_ + "/.skills_disabled/gbusy"));
  EXPECT_EQ(SkillLockRegistrySize(), 0u);
}

TEST_F(EnableDisableTest, VerdictSwitchStaysInsideTheDataRoot) {
  // Global skills and enabled ones are left alone.
  Skill(g_ + "/skills/g", "g");
  // A path outside the data root is a success without effect, whereas the empty path below is an
  // error.
  ASSERT_THAT(enableUserSkillDir(g_ + "/skills/g"), IsOk());
  ASSERT_THAT(disableUserSkillDir(g_ + "/skills/g"), IsOk());
  EXPECT_TRUE(Exists(g_ + "/skills/g"));
  EXPECT_THAT(enableUserSkillDir(""), HasError("source skill dir is empty"));

  // The path is in the disabled half of the data root, but "other" is not one of its sub-trees, so
  // it has no matching place in the enabled half.
  const std::string other = d_ + "/.skills_disabled/other/x";
  Skill(other, "x");
  EXPECT_THAT(enableUserSkillDir(other),
              HasError("invalid disabled skill dir: " + other));

  // A path that climbs out of the root is refused, and nothing moves.
  Skill(root_.string() + "/outside/user/x", "x");
  // The text starts with the disabled half, yet the two ".." step back over `.skills_disabled` and
  // `d_`. A comparison of the uncleaned prefix would let it through.
  const std::string escape = d_ + "/.skills_disabled/../../outside/user/x";
  EXPECT_THAT(enableUserSkillDir(escape),
              HasError("invalid disabled skill dir: " + escape));
  EXPECT_TRUE(Exists(root_.string() + "/outside/user/x/SKILL.md"));
  EXPECT_FALSE(Exists(UserOn("x")));

  Skill(UserOff("y"), "y");
  ASSERT_THAT(enableUserSkillDir(UserOff("y")), IsOk());
  EXPECT_TRUE(Exists(UserOn("y") + "/SKILL.md"));
  ASSERT_THAT(disableUserSkillDir(UserOn("y")), IsOk());
  EXPECT_TRUE(Exists(UserOff("y") + "/SKILL.md"));
  EXPECT_FALSE(Exists(PreferencesFilePath()));
}

TEST_F(EnableDisableTest, RiskyVerdictNeedsForceAndIsRecorded) {
  Skill(UserOff("risky"), "risky");
  // The stamp "f1" is what ties the directory to a scan row: the row "t1" added further down
  // carries the same value.
  Write(UserOff("risky") + "/_meta.json", R"({"contentSha256":"f1"})");

  // Without the store a stamped skill cannot be checked.
  EXPECT_THAT(EnableSkill(ctx_, "risky", false),
              HasError("mark ignore-risk decision failed: security check "
                       "unavailable: desktop db not initialized"));
  // With the store open but no row for the stamp, the refusal changes from "unavailable" to
  // "record not found".
  OpenStore();
  EXPECT_THAT(EnableSkill(ctx_, "risky", false),
              HasError("mark ignore-risk decision failed: security check "
                       "record not found for skill \"risky\", please retry "
                       "security scan"));
  AddTask("t1", "risky", "f1", "done", "Dangerous", 1000);
  EXPECT_THAT(EnableSkill(ctx_, "risky", false),
              HasError("mark ignore-risk decision failed: the security scan "
                       "rated skill \"risky\" \"Dangerous\"; to enable it "
                       "anyway, send {\"force\": true}"));
  // The decision comes before the move, so a refused enable leaves the directory where it was.
  EXPECT_TRUE(Exists(UserOff("risky")));
  ASSERT_THAT(EnableSkill(ctx_, "risky", true), IsOk());
  // Forcing writes the decision onto the existing row and keeps its finished status.
  EXPECT_EQ(Task("t1").Decision, "ignore_risk");
  EXPECT_EQ(Task("t1").Status, "done");
  ASSERT_THAT(DisableSkill(ctx_, "risky"), IsOk());
  // No force is needed this time, because the decision recorded on "t1" still covers the same
  // content.
  ASSERT_THAT(EnableSkill(ctx_, "risky", false), IsOk());

  // Without a verdict the refusal says whether one is still coming.
  Skill(UserOff("scanning"), "scanning");
  // This skill has no stamp, but it does have a row, and that is enough to demand a verdict.
  // Compare "old" at the end, which has neither and is enabled freely.
  AddTask("t2", "scanning", "", "processing", "", 2000);
  EXPECT_THAT(EnableSkill(ctx_, "scanning", false),
              HasError("mark ignore-risk decision failed: the security scan "
                       "of skill \"scanning\" is still running: it enables "
                       "the skill once it finds it safe; to enable it now, "
                       "send {\"force\": true}"));
  Skill(UserOff("unrated"), "unrated");
  AddTask("t3", "unrated", "", "failed", "", 3000);
  EXPECT_THAT(EnableSkill(ctx_, "unrated", false),
              HasError("mark ignore-risk decision failed: the security scan "
                       "of skill \"unrated\" gave no verdict; retry the "
                       "scan, or to enable the skill anyway, send "
                       "{\"force\": true}"));
  EXPECT_TRUE(Exists(UserOff("unrated")));

  // Forcing past a scan still running stops it.
  ASSERT_THAT(EnableSkill(ctx_, "scanning", true), IsOk());
  // The row must leave "processing", and its error text tells a cancellation by the user from a
  // scan that broke down.
  EXPECT_EQ(Task("t2").Status, "failed");
  EXPECT_EQ(Task("t2").LastError,
            "security scan canceled: manually enabled by user");
  // An unstamped skill without rows predates scanning.
  Skill(UserOff("old"), "old");
  ASSERT_THAT(EnableSkill(ctx_, "old", false), IsOk());
}

}  // namespace
}  // namespace halvorn::mods::skill
