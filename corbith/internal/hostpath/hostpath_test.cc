/*
 * Checks path normalization, prefix matching and share confinement against real folders and links
 * in a temporary tree. Each fixture test gets a fresh tree with a share, a folder beside it, and
 * links that stay inside, lead out or are absolute. Expected values are full canonical paths, so
 * the fixture resolves its own base folder before building anything on it.
 */
#include "corbith/internal/hostpath/hostpath.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/testing/result_matchers.h"

namespace corbith::internal::hostpath {
namespace {

namespace fs = std::filesystem;
using base::testing::IsOk;
using base::testing::IsOkAndHolds;
using ::testing::HasSubstr;

class HostPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/hostpath_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // If /tmp is itself a link, the paths read back from the kernel would differ from the expected
    // ones without this.
    dir_ = fs::canonical(tmpl);
    share_ = dir_ / "share";
    outside_ = dir_ / "outside";
    fs::create_directories(share_ / "sub");
    fs::create_directories(outside_);
    std::ofstream(share_ / "sub" / "f.txt") << "x";
    std::ofstream(outside_ / "secret") << "s";
    fs::create_directory_symlink(outside_, share_ / "out");        // leaves
    fs::create_directory_symlink("sub", share_ / "in");            // stays
    // Its target lies inside the share, yet a walk through it is refused because the link is
    // absolute.
    fs::create_directory_symlink(share_ / "sub", share_ / "abs");  // absolute
  }
  // remove_all deletes links as links, and the outside folder goes because it too lies under dir_.
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_, share_, outside_;
};

TEST_F(HostPathTest, NormalizeGivesOneCanonicalForm) {
  std::string s = share_.string();
  struct Case {
    std::string in, want;
  } cases[] = {
      {s + "/", s},
      {s + "//sub/../sub/.", s + "/sub"},
      {s + "/in", s + "/sub"},                       // links resolved
      {s + "/missing/../missing/", s + "/missing"},  // unresolvable: cleaned
      {"/", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(NormalizeHostPath(c.in), IsOkAndHolds(c.want)) << c.in;
  }
  EXPECT_THAT(NormalizeHostPath(""), base::testing::HasError("empty path"));
  // The current folder belongs to the whole process. The check between the two changes is an
  // EXPECT, so a mismatch still reaches the line that restores it.
  fs::path cwd = fs::current_path();
  fs::current_path(share_);
  EXPECT_THAT(NormalizeHostPath("sub"), IsOkAndHolds(s + "/sub"));
  fs::current_path(cwd);
}

TEST(PathUnderOrEqual, MatchesWholeComponentsOnly) {
  struct Case {
    const char* path;
    const char* base;
    bool want;
  } cases[] = {
      {"/srv/share/a", "/srv/share", true},
      {"/srv/share", "/srv/share", true},
      {"/srv/shareX", "/srv/share", false},   // sibling with the same prefix
      {"/srv/SHARE/a", "/srv/share", false},  // Linux names keep their case
      {"/", "/", true},
      {"/etc", "/", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathUnderOrEqual(c.path, c.base), c.want)
        << c.path << " " << c.base;
  }
  // The rest comes back without a leading "/", ready to be walked from the root's descriptor; the
  // root itself gives an empty string, not nullopt.
  EXPECT_EQ(RelUnderPrefix("/srv/share/a/b", "/srv/share"), "a/b");
  EXPECT_EQ(RelUnderPrefix("/srv/share", "/srv/share"), "");
}

TEST_F(HostPathTest, VerifyUnderShareRefusesWhatLeavesTheShare) {
  std::string s = share_.string();
  // Opened as themselves, links pass: their own location is inside.
  EXPECT_THAT(VerifyUnderShare(s + "/out", "c", s, false),
              IsOkAndHolds(s + "/out"));
  EXPECT_THAT(VerifyUnderShare(s + "/in/f.txt", "c", s, false),
              IsOkAndHolds(s + "/sub/f.txt"));
  EXPECT_THAT(VerifyUnderShare(s, "c", s, true), IsOkAndHolds(s));
  // Through a link that leads out, through an absolute link, or by "..".
  for (std::string path :
       {s + "/out/secret", s + "/abs/f.txt", s + "/sub/../../outside/secret"}) {
    // All three paths begin with the share's text and so pass the prefix match, including the one
    // with ".."; it is the kernel's walk that refuses them.
    auto r = VerifyUnderShare(path, "c", s, false);
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(r.error().Is(kEscape)) << r.error().message();
    EXPECT_THAT(r.error().message(), HasSubstr("escapes share \"c\""));
  }
  // The message names the secret's own location because realLocation opens the asked path with
  // ordinary link following for the folders on the way.
  auto escaped = VerifyUnderShare(s + "/out/secret", "c", s, false);
  EXPECT_THAT(escaped.error().message(),
              HasSubstr("(real: \"" + (outside_ / "secret").string() + "\")"));
  // A missing name is a not-found error, not an escape.
  auto missing = VerifyUnderShare(s + "/nope", "c", s, true);
  // Stops here on success, since the next line reads an error that a successful result does not
  // have.
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  // A folder needs the folder flag.
  auto dir_as_file = VerifyUnderShare(s + "/sub", "c", s, false);
  ASSERT_FALSE(dir_as_file);
  EXPECT_EQ(HostErrnoOf(dir_as_file.error()), EISDIR);
}

// Eight names of 200 bytes, each with its "/", add 1,608 bytes to the share's path. That overflows
// GetFinalPath's first 1,024-byte buffer and forces its second read, while each name stays below
// Linux's usual 255-byte limit.
TEST_F(HostPathTest, FinalPathOfALongNameIsReadWhole) {
  fs::path deep = share_;
  for (int i = 0; i < 8; ++i) deep /= std::string(200, 'a' + i);
  fs::create_directories(deep);
  // Guards the premise: with a shorter path the test would pass without reaching the retry.
  ASSERT_GT(deep.string().size(), 1600u);
  auto fd =
      SafeOpenNoFollow(share_.string(), deep.string(), Access::kNone, true);
  ASSERT_THAT(fd, IsOk());
  EXPECT_THAT(GetFinalPath(fd->get()), IsOkAndHolds(deep.string()));
}

}  // namespace
}  // namespace corbith::internal::hostpath
