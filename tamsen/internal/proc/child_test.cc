#include "tamsen/internal/proc/child.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "base/fd.h"
#include "testing/process/process.h"

namespace tamsen::proc {
namespace {

using namespace std::chrono_literals;

void Reap(const Child& c) {
  EXPECT_TRUE(WaitExit(c, 10s));
  ::waitpid(c.pid, nullptr, 0);
}

// Pages the caller wrote before a start stay its own: a child made as a copy
// of the caller would leave them copy-on-write, so that the next write to
// each one faults (and on a busy machine, each such fault flushes the other
// processors' address caches).
TEST(ChildTest, AStartLeavesTheCallersPagesWritable) {
  constexpr size_t kPages = 1024;
  const size_t size = kPages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  ::madvise(mem, size, MADV_NOHUGEPAGE);  // one fault per page, not per 2 MiB
  std::memset(mem, 1, size);
  auto child = Start({.program = "/bin/true", .argv = {"true"}});
  ASSERT_TRUE(child) << child.error().message();
  rusage before{}, after{};
  ::getrusage(RUSAGE_THREAD, &before);
  std::memset(mem, 2, size);
  ::getrusage(RUSAGE_THREAD, &after);
  EXPECT_LT(after.ru_minflt - before.ru_minflt, static_cast<long>(kPages / 8));
  Reap(*child);
  ::munmap(mem, size);
}

// Whatever the caller ignores or blocks, the program starts with every
// signal at its default and none blocked; a program that cannot be executed
// fails the start with the reason.
TEST(ChildTest, TheProgramStartsWithDefaultSignalsOrFailsWithTheReason) {
  struct sigaction ignore {
  }, old_chld{}, old_pipe{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGCHLD, &ignore, &old_chld);
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t usr1, old_mask;
  ::sigemptyset(&usr1);
  ::sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);

  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  base::Fd out_read(p[0]), out_write(p[1]);
  auto child = Start({.program = "/bin/grep",
                      .argv = {"grep", "^Sig[BI]", "/proc/self/status"},
                      .stdout_fd = out_write.get(),
                      .new_session = true});
  auto missing = Start({.program = "/no/such/program", .argv = {"x"}});

  ::sigaction(SIGCHLD, &old_chld, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_TRUE(child) << child.error().message();
  out_write.Reset();
  EXPECT_EQ(testing_support::ReadToEnd(out_read.get()),
            "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  Reap(*child);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "fork/exec /no/such/program: No such file or directory");
}

// A descriptor of the caller's that lacks close-on-exec still reaches no
// program: the program holds its standard streams, and descriptor 3 when it
// is given one, whichever way it is started.
TEST(ChildTest, TheProgramHoldsOnlyTheDescriptorsItIsGiven) {
  base::Fd stray(::open("/dev/null", O_RDONLY));  // no close-on-exec
  ASSERT_TRUE(stray.valid());
  for (bool with_fd3 : {false, true}) {
    for (bool waits : {false, true}) {
      SCOPED_TRACE(fmt::format("fd3 {} waits {}", with_fd3, waits));
      int p[2];
      ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
      base::Fd out_read(p[0]), out_write(p[1]);
      ChildSpec spec{.program = "/bin/ls",
                     .argv = {"ls", "/proc/self/fd"},
                     .stdout_fd = out_write.get(),
                     .fd3 = with_fd3 ? stray.get() : -1};
      if (waits) spec.before_exec = [](pid_t) { return base::Ok(); };
      auto child = Start(spec);
      ASSERT_TRUE(child) << child.error().message();
      out_write.Reset();
      // ls lists its own listing descriptor too, which comes next.
      EXPECT_EQ(testing_support::ReadToEnd(out_read.get()),
                with_fd3 ? "0\n1\n2\n3\n4\n" : "0\n1\n2\n3\n");
      Reap(*child);
    }
  }
}

}  // namespace
}  // namespace tamsen::proc
