/*
 * Checks the mount validation, its encoding and the path tests as pure functions, with no files or
 * mounts involved. Valid lists are compared with their exact spec lines and counts, bad ones with
 * the full error text, so a changed wording or order of checks fails here.
 */
#include "tamsen/internal/service/mounts.h"

#include <gtest/gtest.h>

namespace tamsen::service {
namespace {

// The path lengths are 11, 9, 2 and 2, so the sorted order is "/x", "/y", "/home/u/a",
// "/home/u/a/b". Splitting by perm gives the two lists below, and the item with no perm lands in
// rw.
TEST(MountSpecsTest, ParentsComeFirstAndPermsSplitTheLists) {
  auto specs = PrepareMountSpecs({
      {.path = "/home/u/a/b", .perm = "rwd", .share_path = "/"},
      {.path = "/home/u/a"},
      {.path = "/x", .perm = "rw"},
      {.path = "/y", .perm = "rwd"},
  });
  ASSERT_TRUE(specs) << specs.error().message();
  EXPECT_EQ(specs->rw, (std::vector<std::string>{"/x\t", "/home/u/a\t"}));
  EXPECT_EQ(specs->rwd, (std::vector<std::string>{"/y\t", "/home/u/a/b\t/"}));
  // A share path of "/" is still a given one and counts as explicit.
  EXPECT_EQ(specs->explicit_count, 1);
  EXPECT_EQ(specs->fallback_count, 3);
  // An empty request is valid and yields empty lists, not an error.
  auto none = PrepareMountSpecs({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->rw.empty() && none->rwd.empty());
}

TEST(MountSpecsTest, RefusedItemsNameTheFault) {
  struct Case {
    std::vector<MountPathItem> items;
    std::string error;
  };
  // The line feed case is also not canonical, so its message fixes that control characters are
  // checked first. The zero byte case passes its length, as a plain literal would end at the zero
  // and leave the valid path "/a".
  const Case cases[] = {
      {{{.path = ""}}, "mount path must not be empty"},
      {{{.path = "home/u"}}, R"(mount path "home/u" must be an absolute path)"},
      {{{.path = "/home/u/"}},
       R"(mount path "/home/u/" is not in canonical form (expected "/home/u"))"},
      {{{.path = "/a/../b"}},
       R"(mount path "/a/../b" is not in canonical form (expected "/b"))"},
      {{{.path = "/a", .perm = "ro"}},
       R"(mount path "/a" has invalid perm "ro" (expected "rw" or "rwd"))"},
      {{{.path = "/a", .share_path = "c"}},
       R"(share_path "c" must be an absolute path)"},
      {{{.path = "/a", .share_path = "/c/./d"}},
       R"(share_path "/c/./d" is not in canonical form (expected "/c/d"))"},
      {{{.path = "/a"}, {.path = "/b"}, {.path = "/a", .perm = "rwd"}},
       R"(duplicate mount path "/a")"},
      // A line feed would split one spec line into two mounts, a tab the
      // path from its share path.
      {{{.path = "/home/u/a\n/home/u/../../etc"}},
       R"(mount path "/home/u/a\n/home/u/../../etc" must not contain control characters)"},
      {{{.path = "/home/u/a\tb"}},
       R"(mount path "/home/u/a\tb" must not contain control characters)"},
      {{{.path = std::string("/a\0b", 4)}},
       R"(mount path "/a\x00b" must not contain control characters)"},
      {{{.path = "/a", .share_path = "/\x7f"}},
       R"(share_path "/\x7f" must not contain control characters)"},
      {{{.path = "/a", .share_path = "/s\r"}},
       R"(share_path "/s\r" must not contain control characters)"},
      // The first fault decides, in the order given.
      {{{.path = "/a", .perm = "x"}, {.path = ""}},
       R"(mount path "/a" has invalid perm "x" (expected "rw" or "rwd"))"},
  };
  for (const Case& c : cases) {
    auto specs = PrepareMountSpecs(c.items);
    // Must be an ASSERT: the next line reads the error, which exists only on failure.
    ASSERT_FALSE(specs) << c.error;
    EXPECT_EQ(specs.error().message(), c.error);
  }
}

TEST(MountSpecsTest, ProgramsInsideTheSessionAreNotLookedUp) {
  std::vector<MountPathItem> items = {{.path = "/work"}};
  struct Case {
    const char* path;
    const char* home;
    // "/home/user/tool" and "/workshop/run.sh" begin with the text of a base but not with its
    // whole last name, so they are still looked up. A bare name such as "python3" lies under no
    // base.
    bool skip;
  } cases[] = {
      {"/home/u/bin/tool", "/home/u", true},  {"/home/u", "/home/u", true},
      {"/home/user/tool", "/home/u", false},  {"/work/run.sh", "/home/u", true},
      {"/workshop/run.sh", "/home/u", false}, {"python3", "/home/u", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ShouldSkipLookPath(c.path, c.home, items), c.skip) << c.path;
  // Without the check for an empty base this would be true, since any text starts with the empty
  // one and "/a" has its slash at index 0.
  EXPECT_FALSE(IsPathUnder("/a", ""));
}

}  // namespace
}  // namespace tamsen::service
