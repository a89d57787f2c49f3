/*
 * Tests the share registry against real folders, and the name and QID helpers by value. The
 * fixture creates a fresh registry and folder tree for each test, so serial numbers start at 1 and
 * can be checked exactly. Most failures are compared by their full message, which also pins down
 * which check refused the input.
 */
#include "corbith/internal/p9server/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/testing/result_matchers.h"

namespace corbith::internal::p9server {
namespace {

namespace fs = std::filesystem;
using base::testing::HasError;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::Field;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/p9registry_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // The temporary folder may be reached through a link; the resolved form keeps the expected
    // paths equal to what the registry stores and prints.
    dir_ = fs::canonical(tmpl);
    for (const char* d : {"c", "c/users", "d", "e"})
      fs::create_directories(dir_ / d);
    // A regular file, used as a share path that is no folder and as a path outside the shares.
    std::ofstream(dir_ / "file") << "x";
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string P(const std::string& rel) { return (dir_ / rel).string(); }

  fs::path dir_;
  ShareRegistry reg_;
};

TEST_F(RegistryTest, AddChecksTagAndFolder) {
  // The order of checks shows in the messages: "." fails the pattern before the reserved names are
  // looked at. The 64-letter tag is one over the limit; the 63-letter one further down is
  // accepted.
  struct Case {
    std::string tag, path, error;
  } cases[] = {
      {"p9root", "c", "p9server: reserved tag \"p9root\""},
      {".", "c", "p9server: invalid tag \".\""},
      {std::string(64, 'a'), "c",
       "p9server: invalid tag \"" + std::string(64, 'a') + "\""},
      {"_x", "c", "p9server: invalid tag \"_x\""},
      {"x", "missing",
       "p9server: stat \"" + P("missing") + "\": stat " + P("missing") +
           ": No such file or directory"},
      {"x", "file",
       "p9server: share path \"" + P("file") + "\" is not a directory"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(reg_.Add(c.tag, P(c.path), false), HasError(c.error)) << c.tag;
  }
  EXPECT_THAT(reg_.Add("", "", false), HasError("p9server: invalid tag \"\""));
  // Kept out of the table because P would join the empty path to the temporary folder and make it
  // a valid one.
  EXPECT_THAT(reg_.Add("x", "", false),
              HasError("p9server: normalize \"\": empty path"));
  EXPECT_TRUE(reg_.ListActive().empty());
  // The trailing slash must be gone from the stored path.
  auto s = reg_.Add(std::string(63, 'a'), P("c") + "/", true);
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ((*s)->HostPath, P("c"));
  EXPECT_TRUE((*s)->ReadOnly);
  // Still 1 after all the refusals above, so a failed Add uses up no number.
  EXPECT_EQ((*s)->SerialNo, 1u);
}

TEST_F(RegistryTest, OverlapsAndDrainingAreRefused) {
  ASSERT_THAT(reg_.Add("c", P("c"), false), IsOk());
  // The braces are filled in with each refused path; the format string is built at run time, hence
  // fmt::runtime below.
  std::string overlap =
      "p9server: path \"{}\" overlaps existing share \"c\" (" + P("c") + ")";
  EXPECT_THAT(reg_.Add("d", P("c"), false),
              HasError(fmt::format(fmt::runtime(overlap), P("c"))));
  EXPECT_THAT(reg_.Add("d", P("c/users"), false),
              HasError(fmt::format(fmt::runtime(overlap), P("c/users"))));
  // The parent folder is refused as well, because it contains the share.
  EXPECT_THAT(reg_.Add("d", dir_.string(), false),
              HasError(fmt::format(fmt::runtime(overlap), dir_.string())));
  EXPECT_THAT(reg_.Add("c", P("e"), false),
              HasError("p9server: tag \"c\" already active"));
  ASSERT_THAT(reg_.Add("d", P("d"), false), IsOk());

  // Draining: invisible, but still holds its tag and folder.
  EXPECT_EQ(reg_.BeginRemove("zz"), nullptr);
  ASSERT_NE(reg_.BeginRemove("c"), nullptr);
  EXPECT_EQ(reg_.BeginRemove("c"), nullptr);
  EXPECT_EQ(reg_.Get("c"), nullptr);
  EXPECT_THAT(reg_.Add("c", P("e"), false),
              HasError("p9server: tag \"c\" is draining, retry later"));
  EXPECT_FALSE(reg_.Add("x", P("c/users"), false));
  reg_.FinishRemove("d");  // active: left alone
  EXPECT_NE(reg_.Get("d"), nullptr);
  reg_.FinishRemove("c");
  auto again = reg_.Add("c", P("c"), false);
  ASSERT_THAT(again, IsOk());
  // The first "c" took 1 and "d" took 2; the refused calls in between took none.
  EXPECT_EQ((*again)->SerialNo, 3u);  // never reused
}

TEST_F(RegistryTest, ListActiveAndResolveShare) {
  for (const char* t : {"e", "c", "d"})
    ASSERT_THAT(reg_.Add(t, P(t), false), IsOk());
  // Added as e, c, d, but listed by tag.
  EXPECT_THAT(reg_.ListActive(),
              ElementsAre(Field(&Share::Tag, "c"), Field(&Share::Tag, "d"),
                          Field(&Share::Tag, "e")));
  EXPECT_EQ(reg_.ResolveShare(P("c")).value(),
            std::make_pair(std::string("c"), std::string()));
  // Nothing named "x" was created: a path need not exist to be resolved.
  EXPECT_EQ(reg_.ResolveShare(P("c/users/x")).value(),
            std::make_pair(std::string("c"), std::string("users/x")));
  EXPECT_THAT(
      reg_.ResolveShare(P("file")),
      HasError("p9server: path \"" + P("file") + "\" not in any share"));
}

TEST(ValidateName, RefusesWhatTheHostCannotStore) {
  // The device names come in mixed case and with extensions, as neither makes them storable.
  for (const char* bad :
       {"", ".", "..", "a:b", "a/b", "a\\b", "x.", "x ", "nul", "Aux.log",
        "LPT1.tar.gz", "con", "a\tb", "a?", "a|b"}) {
    EXPECT_EQ(validateName(bad), EINVAL) << bad;
  }
  // A device name counts only as the whole stem, so "con1" and "CONSOLE" pass, and the stem of
  // ".hidden" is empty.
  for (const char* good :
       {"con1", "CONSOLE", ".hidden", "имя", "文件.txt", "a b"}) {
    EXPECT_EQ(validateName(good), 0) << good;
  }
}

TEST(QidPath, MixesTheShareIntoTheTopBits) {
  EXPECT_EQ(fnv16Tag("c"), 0x18dc);
  Share c{"c", "/x", false, 1};
  // 0x18dc ^ 1 = 0x18dd replaces the 0x0001 at the top of the index.
  EXPECT_EQ(mixQidPath(0x0001000000000005ULL, &c), 0x18dd000000000005ULL);
  // Without a share the top 16 bits are zero.
  EXPECT_EQ(mixQidPath(0xffff000000000005ULL, nullptr), 0x5ULL);
}

}  // namespace
}  // namespace corbith::internal::p9server
