/*
 * Runs the listing and the save against real files, folders and links in a temporary folder. The
 * fixture points the configuration at that folder and the tests share the user "u1", whose memory
 * folder is root_. The folder outside stands for everything a link must not reach.
 */
#include "halvorn/apis/service/memory/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "halvorn/cfg/cfg.h"

namespace halvorn::apis::service::memory {
namespace {

namespace fs = std::filesystem;

// Sets up and removes the folder for each test, so files and links from one test do not reach the
// next.
class MemoryFilesTest : public ::testing::Test {
 protected:
  MemoryFilesTest() {
    // The process id keeps test processes that run at the same time apart.
    dir_ = fs::temp_directory_path() /
           ("memory_files_" + std::to_string(::getpid()));
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    // Asked for after the variable is set, since the path depends on the configured data folder.
    root_ = *GetRereroraConfigPath("u1");
    fs::create_directories(dir_ / "outside");
  }
  ~MemoryFilesTest() override {
    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(dir_);
  }
  static void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  fs::path dir_;
  fs::path root_;
};

TEST_F(MemoryFilesTest, ListsBothFilesWhateverTheirCase) {
  // Nothing has created root_ yet, so this covers the missing folder: a success with empty
  // records.
  auto none = ListSelfMemoryFileContent("u1");
  ASSERT_TRUE(none);
  EXPECT_EQ(
      ToJson(*none).dump(),
      R"({"memory":{"userProfile":{"fileName":"","content":""},"soul":{"fileName":"","content":""}}})");

  Write(root_ / "User.MD", "me");
  Write(root_ / "soul.md", "kind");
  // Neither this file nor the folder made next may fill a slot.
  Write(root_ / "other.md", "x");
  fs::create_directories(root_ / "user.md.d");
  auto got = ListSelfMemoryFileContent("u1");
  ASSERT_TRUE(got);
  // Matching ignores case, but the name is reported as spelled on disk.
  EXPECT_EQ(got->UserProfile.FileName, "User.MD");
  EXPECT_EQ(got->UserProfile.Content, "me");
  EXPECT_EQ(got->Soul.FileName, "soul.md");
  EXPECT_EQ(got->Soul.Content, "kind");
}

TEST_F(MemoryFilesTest, ALinkOutOfTheFolderIsNeitherReadNorWrittenThrough) {
  Write(dir_ / "outside" / "secret", "do not show");
  fs::create_directories(root_);
  fs::create_symlink(dir_ / "outside" / "secret", root_ / "soul.md");
  fs::create_directory_symlink(dir_ / "outside", root_ / "notes");
  auto got = ListSelfMemoryFileContent("u1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Soul.Content, "");

  // "notes/user.md" is harmless as text, so only the check of the real location can refuse it.
  auto via_dir = SaveMemoryFile(
      "u1", {.FileName = "user.md", .Content = "x", .Path = "notes"});
  ASSERT_FALSE(via_dir);
  EXPECT_EQ(via_dir.error().message(), "invalid path");
  EXPECT_FALSE(fs::exists(dir_ / "outside" / "user.md"));

  // Here the last name itself is the link; the target must keep its text.
  auto via_file = SaveMemoryFile("u1", {.FileName = "soul.md", .Content = "x"});
  ASSERT_FALSE(via_file);
  EXPECT_EQ(*base::ReadFile(dir_ / "outside" / "secret"), "do not show");
}

TEST_F(MemoryFilesTest, SavesBelowTheFolderOnlyAndReplaces) {
  ASSERT_TRUE(SaveMemoryFile(
      "u1", {.FileName = "user.md", .Content = "v1", .Path = "notes"}));
  ASSERT_TRUE(SaveMemoryFile(
      "u1", {.FileName = "user.md", .Content = "v2", .Path = "notes"}));
  EXPECT_EQ(*base::ReadFile(root_ / "notes" / "user.md"), "v2");

  // Each pair fails on its path, its name or the two joined. "a/../../x" cleans to "../x",
  // backslashes count as separators, and "." with "." names the folder itself.
  struct Case {
    std::string path, name;
  } bad[] = {{"../x", "a.md"},   {"a/../../x", "a.md"},
             {"/etc", "a.md"},   {"", "../a.md"},
             {"", "/etc/a.md"},  {"C:\\x", "a.md"},
             {"..\\..", "a.md"}, {"", ".."},
             {".", "."}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.path + " | " + c.name);
    auto st = SaveMemoryFile(
        "u1", {.FileName = c.name, .Content = "x", .Path = c.path});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "invalid path");
  }
  EXPECT_FALSE(fs::exists(dir_ / "config" / "x"));
  EXPECT_FALSE(GetRereroraConfigPath("../u1"));
  EXPECT_FALSE(GetRereroraConfigPath(""));
}

}  // namespace
}  // namespace halvorn::apis::service::memory
