/*
 * Exercises the cgroup tree in two settings: plain scratch directories, where a control file is
 * ordinary text that can be read back, and a real cgroup2 root with live children. The fixture
 * builds its tree below a test root and skips when no such root is available. The tests on it
 * create a group, get children into it by pid or by descriptor, and then check ownership, killing
 * or removal. The children belong to the test process, so a test that starts one also has to end
 * it and reap it.
 */
#include "tamsen/internal/cgroup/cgroup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "tamsen/internal/logger/logger.h"
#include "tamsen/internal/proc/child.h"
#include "testing/cgroup/cgroup_root.h"

namespace tamsen::cgroup {
namespace {

using namespace std::chrono_literals;

// An unreadable file reads as "?", which none of the expected texts equal, so it shows up as a
// failed comparison.
std::string Read(const fs::path& p) { return base::ReadFile(p).value_or("?"); }

TEST(CgroupTest, LimitsAreWrittenInTheKernelsForm) {
  // Control files are plain writes: a scratch directory shows their text.
  fs::path dir = fs::temp_directory_path() /
                 ("tamsen-cgroup-limits-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The files must exist beforehand, because the setters write to control files but do not create
  // them.
  for (const char* file : {"cpu.max", "memory.max"})
    std::ofstream(dir / file).flush();
  Tree tree(dir);
  // The quota is the core count times the period of 100000: 2 cores give 200000 and 0.5 gives
  // 50000. Zero and negative counts both mean no cap.
  struct {
    double cores;
    const char* text;
  } cpu[] = {{2, "200000 100000\n"},
             {0.5, "50000 100000\n"},
             {0, "max 100000\n"},
             {-1, "max 100000\n"}};
  for (const auto& c : cpu) {
    ASSERT_TRUE(tree.SetCPUMax(dir, c.cores));
    EXPECT_EQ(Read(dir / "cpu.max"), c.text) << c.cores;
  }
  // 2147483648 is 2^31, one more than a signed 32-bit integer holds, so a narrowing on the way to
  // the file would be caught here.
  struct {
    int64_t bytes;
    const char* text;
  } mem[] = {{2147483648, "2147483648\n"}, {0, "max\n"}};
  for (const auto& m : mem) {
    ASSERT_TRUE(tree.SetMemoryMax(dir, m.bytes));
    EXPECT_EQ(Read(dir / "memory.max"), m.text) << m.bytes;
  }
  fs::remove_all(dir);
  auto missing = tree.SetCPUMax(dir / "gone", 2);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with(
      "set cpu.max " + (dir / "gone").string() + ": open "))
      << missing.error().message();
}

TEST(CgroupTest, SetupFailsOnlyWhenTheSubtreeCannotBeMade) {
  // The kernel lets nobody make directories in /proc, so creation fails here even when the test
  // runs as root.
  Tree tree("/proc/no-such-cgroup-root");
  auto s = tree.Setup();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with(
      "create cgroup root /proc/no-such-cgroup-root/tamsen: "))
      << s.error().message();

  // A directory of another file system is refused, and nothing is written
  // into it.
  fs::path dir = fs::temp_directory_path() /
                 ("tamsen-not-cgroup-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  Tree plain(dir);
  auto refused = plain.Setup();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "create cgroup root " + (dir / "tamsen").string() + ": " +
                dir.string() + " is not a cgroup2 file system");
  EXPECT_FALSE(plain.Create("session-x"));
  auto moved = plain.MoveToRoot(::getpid());
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(),
            fmt::format("add pid {} to {}: {} is not a cgroup2 file system",
                        ::getpid(), dir.string(), dir.string()));
  // Control files are never created, whatever the path.
  EXPECT_FALSE(plain.AddPID(dir, ::getpid()));
  // With the calls above this covers setup, group creation, moving and killing. The directory must
  // still be empty after them, so a refusal may not leave a regular file named like a control
  // file.
  EXPECT_FALSE(plain.KillAll(dir));
  EXPECT_TRUE(fs::is_empty(dir));
  fs::remove_all(dir);
}

class RealCgroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp returns at once and keeps the test body from running, so nothing below
    // touches a tree without a mount.
    if (!root_.ok()) GTEST_SKIP() << "no cgroup2 mount";
    ASSERT_TRUE(tree_.Setup());
  }
  // A sleeping child, in `group` when given.
  proc::Child Sleeper() {
    // The child starts in the test's own cgroup, and callers move it with AddPID afterwards. The
    // 30 seconds bound how long it lingers if a failed assertion ends the test before the kill.
    auto c = proc::Start({.program = "/bin/sleep",
                          .argv = {"sleep", "30"},
                          .new_process_group = true});
    EXPECT_TRUE(c) << c.error().message();
    return std::move(*c);
  }

  // The order of these two matters: members are initialised as declared, and tree_ takes its path
  // from root_.
  testing_support::cgroup::CgroupRoot root_;
  Tree tree_{root_.path()};
};

TEST_F(RealCgroupTest, MembersAreOwnedListedAndKilledTogether) {
  EXPECT_TRUE(fs::is_directory(root_.path() / "tamsen"));
  auto group = tree_.Create("session-abc");
  ASSERT_TRUE(group) << group.error().message();
  EXPECT_EQ(*group, root_.path() / "tamsen" / "session-abc");
  // Creating it again reuses it.
  ASSERT_TRUE(tree_.Create("session-abc"));
  auto empty = tree_.ListPIDs(*group);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  proc::Child a = Sleeper(), b = Sleeper();
  ASSERT_TRUE(tree_.AddPID(*group, a.pid));
  ASSERT_TRUE(tree_.AddPID(*group, b.pid));
  auto pids = tree_.ListPIDs(*group);
  ASSERT_TRUE(pids);
  EXPECT_EQ(pids->size(), 2u);

  auto owner = tree_.OwnedByTamsen(a.pid);
  ASSERT_TRUE(owner) << owner.error().message();
  EXPECT_TRUE(owner->owned);
  EXPECT_EQ(owner->group, *group);

  ASSERT_TRUE(tree_.KillAll(*group));
  EXPECT_TRUE(proc::WaitExit(a, 30s));
  EXPECT_TRUE(proc::WaitExit(b, 30s));
  ::waitpid(a.pid, nullptr, 0);
  ::waitpid(b.pid, nullptr, 0);
  // A killed process may stay listed until its exit is complete, and a group with members cannot
  // be removed. The poll gives it up to 500 times 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && !tree_.ListPIDs(*group)->empty(); ++i)
    std::this_thread::sleep_for(10ms);
  tree_.Remove(*group);
  EXPECT_FALSE(fs::exists(*group));
  // The process is gone: its cgroup file cannot be read.
  auto gone = tree_.OwnedByTamsen(a.pid);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with(
      "read /proc/" + std::to_string(a.pid) + "/cgroup: "));
}

// The kernel kills what is cloned into a group that cgroup.kill went
// through, before it runs; a start says so. A move while the child waits
// before its exec still puts it there.
TEST_F(RealCgroupTest, AKilledGroupTakesChildrenOnlyByAMove) {
  auto group = tree_.Create("session-killed");
  ASSERT_TRUE(group);
  ASSERT_TRUE(tree_.KillAll(*group));
  // O_PATH is enough here, since the descriptor only names the group the child is cloned into and
  // nothing is read through it.
  base::Fd fd(::open(group->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  proc::ChildSpec spec{.program = "/bin/sleep", .argv = {"sleep", "30"}};
  spec.cgroup_fd = fd.get();
  auto killed = proc::Start(spec);
  ASSERT_FALSE(killed);
  EXPECT_TRUE(killed.error().Is(proc::kKilledAtBirth));
  EXPECT_EQ(killed.error().message(),
            "fork/exec /bin/sleep: killed before it ran");

  // The same spec is used again without the descriptor, so the child is born outside the group and
  // enters it only through the callback.
  spec.cgroup_fd = -1;
  spec.before_exec = [&](pid_t pid) { return tree_.AddPID(*group, pid); };
  auto moved = proc::Start(spec);
  ASSERT_TRUE(moved) << moved.error().message();
  auto owner = tree_.OwnedByTamsen(moved->pid);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->group, *group);
  EXPECT_FALSE(proc::WaitExit(*moved, 100ms));  // alive
  proc::Kill(*moved);
  EXPECT_TRUE(proc::WaitExit(*moved, 30s));
  ::waitpid(moved->pid, nullptr, 0);

  // A move that fails ends the child and the start.
  spec.before_exec = [](pid_t) -> base::Status { return base::Fail("no"); };
  auto refused = proc::Start(spec);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no");
}

// A group is removed once its last member has ended, not before; a live
// member outlasts the wait, and a group holding a group stays.
TEST_F(RealCgroupTest, RemoveOnceEmptyWaitsForTheLastMemberToEnd) {
  auto group = tree_.Create("session-ending");
  ASSERT_TRUE(group);
  auto live = proc::Start({.program = "/bin/sleep", .argv = {"sleep", "30"}});
  ASSERT_TRUE(live);
  ASSERT_TRUE(tree_.AddPID(*group, live->pid));
  // The member sleeps for 30 seconds, so the 50 ms run out first and the group has to survive the
  // attempt.
  EXPECT_FALSE(tree_.RemoveOnceEmpty(*group, 50ms));
  EXPECT_TRUE(fs::is_directory(*group));
  proc::Kill(*live);
  ::waitpid(live->pid, nullptr, 0);

  // A member that ends by itself a moment later, while the wait runs.
  auto ending =
      proc::Start({.program = "/bin/sleep", .argv = {"sleep", "0.3"}});
  ASSERT_TRUE(ending);
  ASSERT_TRUE(tree_.AddPID(*group, ending->pid));
  // The child ends after about 0.3 seconds, well inside the limit, but is reaped only further
  // down. Removal must therefore succeed while the ended child is still a zombie.
  EXPECT_TRUE(tree_.RemoveOnceEmpty(*group, 10s));
  EXPECT_FALSE(fs::exists(*group));
  EXPECT_TRUE(proc::WaitExit(*ending, 0ms));
  ::waitpid(ending->pid, nullptr, 0);
  EXPECT_TRUE(tree_.RemoveOnceEmpty(*group, 0ms));  // already gone

  auto parent = tree_.Create("session-parent");
  ASSERT_TRUE(parent);
  ASSERT_TRUE(fs::create_directory(*parent / "inner"));
  // No process was ever put into the parent, so the inner group alone is what prevents its
  // removal.
  EXPECT_FALSE(tree_.RemoveOnceEmpty(*parent, 10s));
  EXPECT_TRUE(fs::is_directory(*parent / "inner"));
}

TEST_F(RealCgroupTest, ProcessesOutsideTheSubtreeAreNotOwned) {
  // A sibling whose name only starts like the subtree's.
  fs::path other = root_.path() / "tamsenother";
  ASSERT_TRUE(fs::create_directory(other));
  proc::Child c = Sleeper();
  ASSERT_TRUE(tree_.AddPID(other, c.pid));
  // Three kinds of outsider: a member of the sibling group, the test process itself and pid 1. For
  // these the lookup has to succeed and answer "not owned", which is different from the error for
  // a process that has ended.
  for (pid_t pid : {c.pid, ::getpid(), pid_t{1}}) {
    auto owner = tree_.OwnedByTamsen(pid);
    ASSERT_TRUE(owner) << owner.error().message();
    EXPECT_FALSE(owner->owned) << pid;
  }
  ::kill(c.pid, SIGKILL);
  ::waitpid(c.pid, nullptr, 0);
}

TEST_F(RealCgroupTest, RemoveWarnsOnlyWhileMembersRemain) {
  FILE* log = std::tmpfile();
  logger::SetOutputFd(fileno(log));
  auto group = tree_.Create("session-busy");
  ASSERT_TRUE(group);
  proc::Child c = Sleeper();
  ASSERT_TRUE(tree_.AddPID(*group, c.pid));
  tree_.Remove(*group);
  ::kill(c.pid, SIGKILL);
  ::waitpid(c.pid, nullptr, 0);
  // The group is removed with a bare rmdir, not with Remove, because a retry through Remove could
  // log further warnings and upset the count below.
  for (int i = 0; i < 500 && fs::exists(*group); ++i) {
    ::rmdir(group->c_str());
    std::this_thread::sleep_for(10ms);
  }
  tree_.Remove(*group);  // already gone: silent
  logger::SetOutputFd(2);
  // Opening the descriptor's /proc path gives a fresh file offset, so the log is read from its
  // start. It has to happen before fclose, as the temporary file has no other name.
  std::string text = Read("/proc/self/fd/" + std::to_string(fileno(log)));
  std::fclose(log);
  EXPECT_NE(text.find("level=WARN"), std::string::npos);
  EXPECT_NE(text.find("msg=\"cgroup: remove failed\" path=" + group->string()),
            std::string::npos)
      << text;
  // The second search starts one character after the first hit; finding nothing there proves that
  // the warning was logged exactly once.
  EXPECT_EQ(text.find("remove failed", text.find("remove failed") + 1),
            std::string::npos);
}

}  // namespace
}  // namespace tamsen::cgroup
