// Real bind mounts, made inside a private mount namespace of this test
// process (each test runs as a process of its own under ctest).
#include "tamsen/internal/config/bind_mounts.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <fstream>

#include "base/files.h"
#include "testing/process/process.h"

namespace tamsen::config {
namespace {

namespace fs = std::filesystem;

TEST(DecodeMountSpecsEnvTest, SplitsLinesAtTheFirstTab) {
  // Five lines, one of them empty, give four specs. A trailing tab and no tab at all both end in
  // an empty share path.
  auto specs = DecodeMountSpecsEnv("/a\t/\n\n/b\t\n/c\n/d\tx\ty");
  ASSERT_EQ(specs.size(), 4u);
  EXPECT_EQ(specs[0].path, "/a");
  EXPECT_EQ(specs[0].share_path, "/");
  EXPECT_EQ(specs[1].share_path, "");
  EXPECT_EQ(specs[2].path, "/c");
  EXPECT_EQ(specs[2].share_path, "");
  EXPECT_EQ(specs[3].share_path, "x\ty");
  EXPECT_TRUE(DecodeMountSpecsEnv("").empty());
}

class BindMountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new mount namespace still inherits shared propagation, so everything is made private;
    // otherwise the test's mounts could spread to the namespace it came from. A skip here leaves
    // dir_ empty, which TearDown takes as nothing to undo.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      GTEST_SKIP() << "no private mount namespace";
    dir_ = testing_support::MakeTempDir("tamsen-bind");
    vfs_ = dir_ / "vfs";
    // The home folder is only named, not created, so the mounts have to make it as part of their
    // targets.
    home_ = dir_ / "home/u";
    fs::create_directories(vfs_ / "proj");
    std::ofstream(vfs_ / "proj/f") << "P";
    std::ofstream(vfs_ / "top") << "T";
  }
  void TearDown() override {
    if (dir_.empty()) return;
    // Deepest first, so nothing below a mount is removed through it.
    std::vector<std::string> mounts;
    std::ifstream in("/proc/mounts");
    for (std::string dev, point, rest; in >> dev >> point;
         std::getline(in, rest)) {
      if (point.starts_with(dir_.string())) mounts.push_back(point);
    }
    // Sorting through reverse iterators gives descending order, in which "/t/a/b" comes before
    // "/t/a".
    std::sort(mounts.rbegin(), mounts.rend());
    for (const std::string& m : mounts) ::umount2(m.c_str(), MNT_DETACH);
    fs::remove_all(dir_);
  }
  std::string H(std::string_view rel) const { return (home_ / rel).string(); }

  fs::path dir_, vfs_, home_;
};

TEST_F(BindMountsTest, BindsEachSpecFromItsPlaceInTheTree) {
  std::string d = dir_.string();
  // The last spec repeats the first and must be passed over as a duplicate without failing the
  // call.
  ASSERT_TRUE(PerformMountsWithRoot(vfs_, home_.string(),
                                    {{H("proj"), ""},
                                     {H("new/deep"), ""},
                                     {d + "/whole", d + "/whole"},
                                     {d + "/abs", "/"},
                                     {H("proj"), ""}}));
  EXPECT_EQ(base::ReadFile(home_ / "proj/f").value_or(""), "P");
  // A missing folder is made in the shared tree first.
  EXPECT_TRUE(fs::is_directory(vfs_ / "new/deep"));
  // A file written through the mount must appear in the shared tree, which a mere copy of the
  // folder would not show.
  std::ofstream(home_ / "new/deep/g") << "G";
  EXPECT_TRUE(fs::exists(vfs_ / "new/deep/g"));
  // A path equal to its share root shows the whole tree.
  EXPECT_EQ(base::ReadFile(dir_ / "whole/top").value_or(""), "T");
  // Share root "/": the whole path is the position below the tree's top.
  EXPECT_TRUE(fs::is_directory(vfs_ / d.substr(1) / "abs"));
  EXPECT_TRUE(IsMounted(H("proj")));
  // Mount points are compared as exact text, so a trailing slash is enough to miss.
  EXPECT_FALSE(IsMounted(H("proj") + "/"));
  EXPECT_NE(FindMountInfo(H("proj")), "");
}

TEST_F(BindMountsTest, RefusesWhatLeavesTheTreeOrTheRules) {
  // One absolute and one relative link, both leading out of the shared tree. The link in the home
  // folder points to a folder that does not exist, so following it to create something would leave
  // a trace.
  fs::create_symlink("/etc", vfs_ / "abs");
  fs::create_symlink("../..", vfs_ / "rel");
  fs::create_directories(home_);
  fs::create_symlink(dir_ / "elsewhere", home_ / "link");
  struct Case {
    std::string home;
    MountSpec spec;
    std::string error;
  };
  const Case cases[] = {
      {home_.string(), {H("abs"), ""}, "escapes virtiofs root"},
      {home_.string(), {H("rel/x"), ""}, "escapes virtiofs root"},
      {home_.string(),
       {"/data", home_.string()},
       "mount_path \"/data\" is not under share_root \"" + home_.string() +
           "\""},
      {"", {H("proj"), ""}, "home_dir must not be empty"},
      {"rel", {H("proj"), ""}, "home_dir \"rel\" must be an absolute path"},
      {home_.string(), {"x", ""}, "mount_path \"x\" must be an absolute path"},
      {home_.string(),
       {H("proj"), "s"},
       "share_path \"s\" must be an absolute path"},
  };
  for (const Case& c : cases) {
    // Each case is a call of its own with one spec, as the first failure ends a call and would
    // hide the rest.
    auto s = PerformMountsWithRoot(vfs_, c.home, {c.spec});
    ASSERT_FALSE(s) << c.spec.path;
    EXPECT_NE(s.error().message().find(c.error), std::string::npos)
        << s.error().message();
  }
  // A target reached through a link in the session's own folders.
  fs::create_directories(vfs_ / "link/sub");
  // The source exists in the shared tree as ordinary folders, so the refusal can only come from
  // the walk to the target.
  auto s = PerformMountsWithRoot(vfs_, home_.string(), {{H("link/sub"), ""}});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("crosses a symbolic link"),
            std::string::npos)
      << s.error().message();
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

}  // namespace
}  // namespace tamsen::config
