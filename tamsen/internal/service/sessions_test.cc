/*
 * Tests the id rule, the sweep of stale folders, the reading of a mount table and the clean-up of
 * a folder with live mounts. The sweep tests set timestamps back instead of waiting, and the table
 * test reads a file written for it, so neither needs special rights. The clean-up test makes real
 * mounts and therefore needs the right to create a mount namespace.
 */
#include "tamsen/internal/service/sessions.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "testing/process/process.h"

namespace tamsen::service {
namespace {

using namespace std::chrono_literals;

// Sets both times of an entry to `age` before now, in whole seconds. A failed assertion returns
// from this helper only; the calling test goes on.
void SetAge(const fs::path& p, std::chrono::seconds age) {
  timespec t[2];
  t[0].tv_sec = t[1].tv_sec = ::time(nullptr) - age.count();
  t[0].tv_nsec = t[1].tv_nsec = 0;
  // Changes a symbolic link itself rather than its target, matching the lstat in the sweep.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(SessionIdTest, OnlyNamesThatStayOneElement) {
  for (const char* ok : {"a", "abc-DEF_123", "0", "s-1"})
    EXPECT_TRUE(ValidSessionID(ok)) << ok;
  // 63 and 64 characters sit on either side of the length limit.
  std::string longest(63, 'a'), too_long(64, 'a');
  EXPECT_TRUE(ValidSessionID(longest));
  for (std::string bad :
       {std::string(), too_long, std::string("."), std::string(".."),
        std::string("a/b"), std::string("-a"), std::string("_a"),
        std::string("a b"), std::string("a\n")})
    EXPECT_FALSE(ValidSessionID(bad)) << bad;
}

TEST(SessionsTest, SweepRemovesOnlyEntriesOlderThanTheLimit) {
  fs::path dir = testing_support::MakeTempDir("tamsen-sessions");
  Sessions sessions(dir / "sessions");
  sessions.GcStale(720h);  // a missing folder is fine
  ASSERT_TRUE(sessions.Create("young"));
  ASSERT_TRUE(sessions.Create("old"));
  // Written before the ages are set, because adding a file to a folder renews the folder's
  // modification time.
  std::ofstream(sessions.Dir("old") / "file") << "x";
  std::ofstream(dir / "sessions" / "stray-file") << "x";
  // One hour on either side of the 720-hour limit, which leaves ample room for the time the test
  // itself takes.
  SetAge(sessions.Dir("young"), 719h);
  SetAge(sessions.Dir("old"), 721h);
  SetAge(dir / "sessions" / "stray-file", 721h);
  sessions.GcStale(720h);
  EXPECT_TRUE(fs::exists(sessions.Dir("young")));
  EXPECT_FALSE(fs::exists(sessions.Dir("old")));
  EXPECT_FALSE(fs::exists(dir / "sessions" / "stray-file"));
  // A touch makes an old folder young again.
  SetAge(sessions.Dir("young"), 800h);
  // At 800 hours the folder would be swept, so its survival below proves that the touch took
  // effect.
  sessions.Touch("young");
  sessions.GcStale(720h);
  EXPECT_TRUE(fs::exists(sessions.Dir("young")));
  fs::remove_all(dir);
}

TEST(SessionsTest, MountsUnderAFolderAreFoundWithTheirEscapes) {
  fs::path dir = testing_support::MakeTempDir("tamsen-mounts");
  // The table holds the folder itself, a mount below it with an escaped blank, a sibling sharing
  // its prefix and its parent; only the first two may be found.
  std::ofstream(dir / "mounts") << "tmpfs /srv/s tmpfs rw 0 0\n"
                                   "tmpfs /srv/s/a\\040b tmpfs rw 0 0\n"
                                   "tmpfs /srv/s2 tmpfs rw 0 0\n"
                                   "tmpfs /srv tmpfs rw 0 0\n";
  EXPECT_EQ(CollectMountsUnder("/srv/s", dir / "mounts"),
            (std::vector<std::string>{"/srv/s", "/srv/s/a b"}));
  EXPECT_TRUE(CollectMountsUnder("/srv/s", dir / "missing").empty());
  fs::remove_all(dir);
}

// Mounts are made in a private mount namespace of a child process.
TEST(SessionsDeathTest, CleanupDetachesMountsDeepestFirstThenRemoves) {
  fs::path dir = testing_support::MakeTempDir("tamsen-cleanup");
  Sessions sessions(dir);
  ASSERT_TRUE(sessions.Create("s1"));
  // The block runs in a child that must exit with 0 and print the log line given at the end. Codes
  // 10 to 13 tell which preparing call failed, and 1 means that the folder or a mount was left.
  // Making the whole tree private first keeps the mounts from spreading to the parent's namespace.
  EXPECT_EXIT(
      {
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(10);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
          ::_exit(11);
        fs::path a = sessions.Dir("s1") / "a";
        fs::create_directories(a);
        if (::mount("tmpfs", a.c_str(), "tmpfs", 0, nullptr) != 0) ::_exit(12);
        fs::create_directories(a / "b");
        if (::mount("tmpfs", (a / "b").c_str(), "tmpfs", 0, nullptr) != 0)
          ::_exit(13);
        std::ofstream(a / "b" / "kept-on-tmpfs") << "x";
        sessions.Cleanup("s1");
        ::_exit(fs::exists(sessions.Dir("s1")) ||
                        !CollectMountsUnder(sessions.Dir("s1")).empty()
                    ? 1
                    : 0);
      },
      ::testing::ExitedWithCode(0), "session dir cleaned up");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tamsen::service
