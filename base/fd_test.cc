#include "base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace base {
namespace {

// Makes close_range answer ENOSYS in this process, as a kernel before 5.9
// does.
bool withoutCloseRange() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0 &&
         ::syscall(SYS_close_range, 900U, 900U, 0U) != 0 && errno == ENOSYS;
}

// Takes /proc away from this (single-threaded) process: a mount namespace
// of its own without it.
bool withoutProc() {
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::umount2("/proc", MNT_DETACH) == 0 &&
         ::access("/proc/self/fd", F_OK) != 0;
}

// Ends this process (SIGSYS) at a close or fcntl of any descriptor in
// [lo, hi).
bool forbidTouching(uint32_t lo, uint32_t hi) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fcntl, 0, 4),
      // The low half of the descriptor argument (little-endian).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, lo, 0, 2),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, hi, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// How the descriptors are found: the kernel's close_range, the listing of
// /proc/self/fd, or neither (polling below the limit).
enum class Road { kCloseRange, kListing, kPolling };
constexpr int kCannotStage = 77;

// In a child at the highest soft limit it may have: descriptors 30 and 31
// (31 close-on-exec already) and the last below the limit above the line,
// 29 below it, none else from 29 up. Closing or marking any other from 64 up
// ends the child. The exit code tells what went wrong, 0 nothing.
int closeInChild(Road road, CloseMode mode) {
  pid_t pid = ::fork();
  if (pid == 0) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 1 << 20);
    const int last = int(lim.rlim_cur) - 1;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0 ||
        ::syscall(SYS_close_range, 29U, ~0U, 0U) != 0)
      ::_exit(1);
    int fd = ::open("/dev/null", O_RDONLY);
    if (::dup2(fd, 29) < 0 || ::dup2(fd, 30) < 0 ||
        ::dup3(fd, 31, O_CLOEXEC) < 0 || ::dup2(fd, last) < 0)
      ::_exit(2);
    if (road == Road::kPolling && !withoutProc()) ::_exit(kCannotStage);
    if (road != Road::kCloseRange && !withoutCloseRange()) ::_exit(1);
    if (!forbidTouching(64, uint32_t(last))) ::_exit(1);
    CloseDescriptorsFrom(30, mode);
    if (::fcntl(29, F_GETFD) != 0) ::_exit(3);  // untouched
    for (int above : {30, 31, last}) {
      int flags = ::fcntl(above, F_GETFD);
      if (mode == CloseMode::kNow && !(flags < 0 && errno == EBADF)) ::_exit(4);
      if (mode == CloseMode::kOnExec && flags != FD_CLOEXEC) ::_exit(5);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Without close_range the descriptors are taken one by one, and without
// /proc too only those open are touched, however high the limit: the
// result is the same.
TEST(CloseDescriptorsFromTest, ClosesOrMarksOnEveryRoad) {
  for (Road road : {Road::kCloseRange, Road::kListing, Road::kPolling}) {
    for (CloseMode mode : {CloseMode::kNow, CloseMode::kOnExec}) {
      int code = closeInChild(road, mode);
      if (code == kCannotStage)
        GTEST_SKIP() << "no mount namespace here to take /proc away";
      EXPECT_EQ(code, 0) << "road " << int(road) << ", on exec "
                         << (mode == CloseMode::kOnExec);
    }
  }
}

// The soft limit goes up to the hard one; a child given back the soft limit
// sees what the program was given. When it cannot go up, nothing changes.
TEST(DescriptorLimitTest, RaisedForTheProgramGivenBackToItsChildren) {
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  const rlim_t hard = own.rlim_max;
  if (hard <= 64) GTEST_SKIP() << "hard limit " << hard;
  struct Case {
    rlim_t soft;
    rlim_t raised;
  } cases[] = {{64, std::min<rlim_t>(hard, kRaisedDescriptorLimit)},
               {hard, hard}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.soft);
    // In a child: the limit and what the program keeps are process-wide.
    pid_t pid = ::fork();
    if (pid == 0) {
      rlimit lim{c.soft, hard};
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(1);
      RaiseDescriptorLimit();
      if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur != c.raised ||
          lim.rlim_max != hard)
        ::_exit(2);
      if (GivenDescriptorLimit() != c.soft) ::_exit(3);
      pid_t grandchild = ::fork();
      if (grandchild == 0) {
        RestoreGivenDescriptorLimit();
        ::_exit(::getrlimit(RLIMIT_NOFILE, &lim) == 0 &&
                        lim.rlim_cur == c.soft && lim.rlim_max == hard
                    ? 0
                    : 4);
      }
      int status = 0;
      ::waitpid(grandchild, &status, 0);
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 5);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// Whatever the limit, the shares leave the rest of the process a quarter of
// it, and at least the reserve asked for; each gets its weight's part of
// what is left, in holders of its cost.
TEST(DescriptorLimitTest, SharesLeaveTheReserveAndFollowTheirWeights) {
  const DescriptorShare shares[] = {{.weight = 2, .cost = 1},
                                    {.weight = 1, .cost = 3},
                                    {.weight = 1, .cost = 0}};
  for (uint64_t limit = 0; limit <= (1 << 20); limit += 1 + limit / 7) {
    SCOPED_TRACE(limit);
    auto got = ShareDescriptors(limit, 256, shares);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_LE(got[0] + 3 * got[1] + std::max<uint64_t>(limit / 4, 256),
              std::max<uint64_t>(limit, 256));
    EXPECT_EQ(got[2], 0u);  // costs nothing: no bound to give
  }
  EXPECT_EQ(ShareDescriptors(256, 256, shares), (std::vector<size_t>{0, 0, 0}));
  // 1024: 256 kept, 768 shared out by quarters.
  EXPECT_EQ(ShareDescriptors(1024, 256, shares),
            (std::vector<size_t>{384, 64, 0}));
  EXPECT_EQ(ShareDescriptors(4096, 256, shares),
            (std::vector<size_t>{1536, 256, 0}));
  EXPECT_GE(DescriptorLimit(), 1u);
}

}  // namespace
}  // namespace base
