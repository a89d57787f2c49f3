#include "testing/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace testing_support {
namespace {

using namespace std::chrono_literals;

// A descriptor the test process holds open without close-on-exec (as a CI
// wrapper's pipe would be) never reaches the program.
TEST(ProcessTest, ChildGetsOnlyTheStandardStreams) {
  const auto dir = MakeTempDir("process_fds_");
  int inherited = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(inherited, 3);
  // `test -e` looks without opening anything; descriptors up to the
  // inherited one and a few beyond.
  const std::string last = std::to_string(inherited + 4);
  Process p({"/bin/sh", "-c",
             "i=0; while [ $i -le " + last +
                 " ]; do [ -e /proc/$$/fd/$i ] && echo $i; i=$((i+1)); done"},
            dir, dir / "out");
  ASSERT_EQ(p.Wait(10s), 0) << p.Stderr();
  EXPECT_EQ(p.Stdout(), "0\n1\n2\n");
  ::close(inherited);
  std::filesystem::remove_all(dir);
}

// A test process killed outright (a crash, a runner's timeout) runs no
// destructor: the program it started must not outlive it.
TEST(ProcessTest, ProgramEndsWithAKilledTestProcess) {
  const auto dir = MakeTempDir("process_orphan_");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    ::close(fds[0]);
    Process sleeper({"/bin/sleep", "60"}, dir, dir / "out");
    pid_t pid = sleeper.pid();
    (void)!::write(fds[1], &pid, sizeof pid);
    ::pause();
    ::_exit(0);
  }
  ::close(fds[1]);
  pid_t sleeper = 0;
  ASSERT_EQ(::read(fds[0], &sleeper, sizeof sleeper), ssize_t(sizeof sleeper));
  ::close(fds[0]);
  ::kill(test, SIGKILL);
  ::waitpid(test, nullptr, 0);
  // Gone, or a zombie waiting for whoever adopted it.
  auto ended = [sleeper] {
    std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
    std::string pid, comm, state;
    return !(stat >> pid >> comm >> state) || state == "Z";
  };
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ended();
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "pid " << sleeper << " outlived its test process";
  if (!gone) ::kill(sleeper, SIGKILL);
  std::filesystem::remove_all(dir);
}

// On a busy machine processes end while EndChildren reads their /proc
// entries: a process that ends between the open of its stat file and the
// read (which then fails) is simply gone. A folder in the stat file's place
// opens and fails to read the same way.
TEST(ProcessTest, EndChildrenTakesProcessesThatEndWhileRead) {
  const auto proc = MakeTempDir("process_proc_");
  std::filesystem::create_directories(proc / "4000001" / "stat");
  std::filesystem::create_directories(proc / "4000002");
  std::ofstream(proc / "4000002" / "stat") << "4000002 (other) S 1 1 1 0";
  EXPECT_NO_THROW(EndChildren(proc));
  std::filesystem::remove_all(proc);

  // And in the real one, a child of ours is ended and reaped.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  EndChildren();
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace testing_support
