#include "base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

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

// In a child: descriptors 30 and 31 (31 close-on-exec already) above the
// line, 29 below it. The exit code tells what went wrong, 0 nothing.
int closeInChild(bool fallback, CloseMode mode) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (fallback && !withoutCloseRange()) ::_exit(1);
    int fd = ::open("/dev/null", O_RDONLY);
    if (::dup2(fd, 29) < 0 || ::dup2(fd, 30) < 0 ||
        ::dup3(fd, 31, O_CLOEXEC) < 0)
      ::_exit(2);
    CloseDescriptorsFrom(30, mode);
    if (::fcntl(29, F_GETFD) != 0) ::_exit(3);  // untouched
    for (int above : {30, 31}) {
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

// Without close_range the descriptors are taken one by one; the result is
// the same.
TEST(CloseDescriptorsFromTest, ClosesOrMarksWithAndWithoutCloseRange) {
  for (bool fallback : {false, true}) {
    for (CloseMode mode : {CloseMode::kNow, CloseMode::kOnExec}) {
      EXPECT_EQ(closeInChild(fallback, mode), 0)
          << "fallback " << fallback << ", on exec "
          << (mode == CloseMode::kOnExec);
    }
  }
}

}  // namespace
}  // namespace base
