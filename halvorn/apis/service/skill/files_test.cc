/*
 * Tests listing, reading, archiving and deleting skills against real directories laid out under
 * the fixture's d_, g_ and root_ paths. A test first writes a small tree, then calls the service
 * and compares its reply, and often what is left on disk. Archives are looked at in two ways:
 * ReadZip unpacks them through libarchive to compare names and contents, while FlaggedUtf8
 * searches the raw bytes for a header flag. The delete test also opens the store, as deletion has
 * to reach scan tasks and categories.
 */
#include "halvorn/apis/service/skill/files.h"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>

#include "base/files.h"
#include "base/testing/result_matchers.h"
#include "base/utf8_locale.h"
#include "halvorn/apis/service/skill/archive.h"
#include "halvorn/apis/webservice/error/api_error.h"
#include "halvorn/mods/skill/catalogue.h"
#include "halvorn/mods/skill/category.h"
#include "halvorn/mods/skill/test_fixture.h"

namespace halvorn::apis::service::skill {
namespace {

namespace fs = std::filesystem;
namespace ms = mods::skill;
using base::testing::HasError;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// name -> content of every entry of a zip archive; directories as "<dir>".
// Names are read as their UTF-8 bytes.
std::map<std::string, std::string> ReadZip(const std::string& path) {
  // Stays in scope until the return: archive_entry_pathname converts names to the current locale
  // and can yield null for one that does not fit, which the map key could not be built from.
  const base::Utf8ArchiveNames utf8_names;
  std::map<std::string, std::string> out;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  // A failed open is recorded without stopping, since ASSERT macros need a void function. The
  // header loop then ends at once and the caller gets an empty map.
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK);
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string content;
    if (archive_entry_filetype(e) == AE_IFDIR) {
      content = "<dir>";
    } else if (archive_entry_filetype(e) == AE_IFLNK) {
      content = std::string("<link>") + archive_entry_symlink(e);
    } else {
      char buf[4096];
      la_ssize_t n;
      while ((n = archive_read_data(a, buf, sizeof buf)) > 0) {
        content.append(buf, static_cast<size_t>(n));
      }
    }
    out[archive_entry_pathname(e)] = content;
  }
  archive_read_free(a);
  return out;
}

using SkillFilesTest = ms::SkillTreeTest;

TEST_F(SkillFilesTest, FileListPutsTheSkillFileFirst) {
  const std::string dir = d_ + "/skills/user/x";
  Write(dir + "/SKILL.md", "s");
  Write(dir + "/a.txt", "a");
  Write(dir + "/Z.txt", "z");
  Write(dir + "/docs/b.md", "b");
  Write(dir + "/docs/SKILL.md", "nested");
  fs::create_directories(dir + "/emptydir");
  // Two hours ahead puts docs/b.md later than the files just written, so UpdatedAt has to come
  // from a nested file.
  const auto newest = fs::file_time_type::clock::now() + std::chrono::hours(2);
  fs::last_write_time(dir + "/docs/b.md", newest);
  auto got = ListSkillFiles(dir);
  ASSERT_THAT(got, IsOk());
  EXPECT_THAT(got->Files, ElementsAre("SKILL.md", "Z.txt", "a.txt",
                                      "docs/SKILL.md", "docs/b.md"));
  // file_clock may count from another epoch than the system clock, so the time goes through to_sys
  // before it is cut to Unix milliseconds.
  const auto want =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::file_clock::to_sys(newest).time_since_epoch())
          .count();
  EXPECT_EQ(got->UpdatedAt, want);

  auto empty = ListSkillFiles(dir + "/emptydir");
  ASSERT_THAT(empty, IsOk());
  EXPECT_TRUE(empty->Files.empty());
  EXPECT_EQ(empty->UpdatedAt, 0);
  EXPECT_FALSE(ListSkillFiles(dir + "/missing"));

  Skill(d_ + "/skills/user/pack/m1", "m1");
  Write(d_ + "/skills/user/pack/m1/run.py", "");
  auto items = ms::ListGroupedSkills(ctx_, "pack");
  ASSERT_THAT(items, IsOk());
  ASSERT_EQ(items->size(), 1u);
  auto members = ListEmbeddedSkillFiles((*items)[0]);
  ASSERT_THAT(members, IsOk());
  ASSERT_EQ(members->size(), 1u);
  EXPECT_THAT((*members)[0].Files, ElementsAre("SKILL.md", "run.py"));
}

TEST_F(SkillFilesTest, ReadingIsConfinedToTheSkillDirectory) {
  const std::string dir = d_ + "/skills/user/x";
  Write(dir + "/docs/b.md", "bee");
  Write(d_ + "/secret.txt", "secret");
  // An empty second field marks a path that must read as "bee". Paths are normalised before they
  // are judged: " ./docs/../docs//b.md " comes down to docs/b.md, "a/.." to nothing and so to the
  // same error as an empty path, while docs/../../secret.txt climbs out and is refused.
  const std::pair<const char*, const char*> cases[] = {
      {"docs/b.md", ""},
      {"docs\\b.md", ""},
      {" ./docs/../docs//b.md ", ""},
      {"", "skill file path is required"},
      {"  ", "skill file path is required"},
      {".", "skill file path is required"},
      {"a/..", "skill file path is required"},
      {"/etc/passwd", "invalid skill file path"},
      {"..", "invalid skill file path"},
      {"../secret.txt", "invalid skill file path"},
      {"docs/../../secret.txt", "invalid skill file path"},
      {"..\\secret.txt", "invalid skill file path"},
  };
  for (auto [path, err] : cases) {
    auto got = ReadSkillFile(dir, path);
    if (*err == '\0') {
      EXPECT_THAT(got, base::testing::IsOkAndHolds("bee")) << path;
    } else {
      EXPECT_THAT(got, HasError(err)) << path;
    }
  }
  // A link inside the skill that leads out of it is refused as well.
  fs::create_symlink(d_ + "/secret.txt", dir + "/link.txt");
  // The text of link.txt stays inside the skill, so this error has to come from looking at where
  // the link leads on disk.
  EXPECT_THAT(ReadSkillFile(dir, "link.txt"),
              HasError("invalid skill file path"));
  EXPECT_FALSE(ReadSkillFile(dir, "docs"));     // a directory
  EXPECT_FALSE(ReadSkillFile(dir, "none.md"));  // missing
}

TEST_F(SkillFilesTest, DownloadWritesAFlatArchive) {
  const std::string dir = d_ + "/skills/user/tool";
  Skill(dir, "tool");
  Write(dir + "/scripts/run.py", "print(1)\n");
  fs::create_directories(dir + "/empty");
  // A blank target falls back to Downloads under HOME, so HOME is pointed into the test's own tree
  // before the call.
  const std::string home = (root_ / "home").string();
  setenv("HOME", home.c_str(), 1);
  Write(home + "/Downloads/tool.zip", "old content");

  auto got = DownloadSkillToLocal(ctx_, "tool", "  ");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, home + "/Downloads/tool.zip");
  auto entries = ReadZip(*got);
  // Two entries mean that the empty directory is left out, scripts/ has no entry of its own and
  // names carry no leading tool/.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries["scripts/run.py"], "print(1)\n");
  EXPECT_THAT(entries["SKILL.md"], StartsWith("---\nname: tool"));

  // A group is archived whole; its members are not found on their own.
  Skill(d_ + "/skills/user/pack/m1", "m1");
  auto pack = DownloadSkillToLocal(ctx_, "pack", (root_ / "out").string());
  ASSERT_THAT(pack, IsOk());
  EXPECT_EQ(ReadZip(*pack).count("m1/SKILL.md"), 1u);
  auto member = DownloadSkillToLocal(ctx_, "m1", (root_ / "out").string());
  ASSERT_FALSE(member);
  EXPECT_EQ(member.error().message(), "skill not found: m1");
  auto* api = member.error().As<webservice::error::APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Code, "SKILL_001");

  // A target that cannot be made a directory.
  Write((root_ / "afile").string(), "x");
  auto blocked = DownloadSkillToLocal(ctx_, "tool", (root_ / "afile").string());
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().message(),
              StartsWith("create download directory failed: "));
  EXPECT_EQ(blocked.error().As<webservice::error::APIError>()->Code,
            "COMMON_001");

  // A header name is never a path: the archive stays in the target folder.
  Skill(d_ + "/skills/user/sneaky", "../../escape");
  // Lookup goes by the header name, not the folder sneaky, so the skill is found and the refusal
  // concerns the archive's name. Joined to the target it would give out/../../escape.zip, the path
  // next to root_ that is checked below.
  EXPECT_THAT(
      DownloadSkillToLocal(ctx_, "../../escape", (root_ / "out").string()),
      HasError(StartsWith("invalid skill name for an archive")));
  EXPECT_FALSE(Exists((root_.parent_path() / "escape.zip").string()));
  unsetenv("HOME");
}

// Whether the central directory of the zip `bytes` lists `name` with the
// UTF-8 flag (general-purpose bit 11), as other readers need to read a name
// that is not ASCII as what it is.
bool FlaggedUtf8(const std::string& bytes, const std::string& name) {
  // A name turns up in the local header as well as in the central directory, so hits are tested
  // until one follows a central record. That record has 46 fixed bytes before the name; its two
  // flag bytes start at offset 8, low byte first, so bit 11 is bit 3 (0x08) of byte 9.
  for (size_t at = bytes.find(name); at != std::string::npos;
       at = bytes.find(name, at + 1)) {
    // The size check comes first because at is unsigned: for a hit at 10, at - 46 would wrap to a
    // huge offset.
    if (at >= 46 && bytes.compare(at - 46, 4, "PK\x01\x02") == 0)
      return (static_cast<uint8_t>(bytes[at - 46 + 9]) & 0x08) != 0;
  }
  ADD_FAILURE() << name << " is not in the central directory";
  return false;
}

// A skill's files are archived under their names in any script, flagged as
// UTF-8 whatever the process's locale.
TEST_F(SkillFilesTest, ArchivedNamesInAnyScriptAreFlaggedUtf8) {
  const std::string dir = d_ + "/skills/user/tool";
  Skill(dir, "tool");
  Write(dir + "/参考资料.md", "reference");
  Write(dir + "/caf\xc3\xa9/🎉.txt", "party");
  const std::string zip = (root_ / "tool.zip").string();
  ASSERT_THAT(writeSkillZipToFile(dir, zip), IsOk());
  const std::string bytes = *base::ReadFile(zip);
  EXPECT_TRUE(FlaggedUtf8(bytes, "参考资料.md"));
  EXPECT_TRUE(FlaggedUtf8(bytes, "caf\xc3\xa9/🎉.txt"));
  auto entries = ReadZip(zip);
  EXPECT_EQ(entries["参考资料.md"], "reference");
  EXPECT_EQ(entries["caf\xc3\xa9/🎉.txt"], "party");
}

TEST_F(SkillFilesTest, DeleteRemovesUserSkillsWithScansAndCategories) {
  OpenStore();
  Skill(d_ + "/.skills_disabled/user/gone", "gone");
  Write(d_ + "/.skills_disabled/user/gone/_meta.json",
        R"({"contentSha256":"f"})");
  // t1 is still running and t2 is finished, both for the same skill and hash, so the checks below
  // show that deletion cancels the open task and leaves the finished verdict alone.
  AddTask("t1", "gone", "f", "processing", "", 1000);
  AddTask("t2", "gone", "f", "done", "safe", 900);
  ASSERT_THAT(ms::UpsertSkillCategory("gone", {"x"}), IsOk());
  ASSERT_THAT(ms::UpsertSkillCategory("kept", {"y"}), IsOk());

  auto got = DeleteSkill(ctx_, "gone");
  ASSERT_THAT(got, IsOk());
  EXPECT_TRUE(*got);
  EXPECT_FALSE(Exists(d_ + "/.skills_disabled/user/gone"));
  EXPECT_EQ(Task("t1").Status, "failed");
  EXPECT_EQ(Task("t1").Decision, "deleted");
  EXPECT_EQ(Task("t1").LastError,
            "security scan canceled: skill deleted by user");
  EXPECT_EQ(Task("t2").Status, "done");
  auto cats = ms::LoadSkillCategories();
  ASSERT_THAT(cats, IsOk());
  EXPECT_EQ(cats->count("gone"), 0u);
  EXPECT_EQ(cats->count("kept"), 1u);

  // A name with nothing to delete gives false, not an error. A member of an official group counts
  // as such a name, while a skill found under g_ is refused with an error that names its path.
  EXPECT_THAT(DeleteSkill(ctx_, "gone"), base::testing::IsOkAndHolds(false));
  Skill(d_ + "/skills/official/pack/m1", "m1");
  EXPECT_THAT(DeleteSkill(ctx_, "m1"), base::testing::IsOkAndHolds(false));
  EXPECT_TRUE(Exists(d_ + "/skills/official/pack/m1/SKILL.md"));

  Skill(g_ + "/skills/builtin", "builtin");
  EXPECT_THAT(DeleteSkill(ctx_, "builtin"),
              HasError("skill not in user skill dir, path: " + g_ +
                       "/skills/builtin/SKILL.md"));
  EXPECT_TRUE(Exists(g_ + "/skills/builtin"));
}

}  // namespace
}  // namespace halvorn::apis::service::skill
