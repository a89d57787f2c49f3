#include "testing/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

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

}  // namespace
}  // namespace testing_support
