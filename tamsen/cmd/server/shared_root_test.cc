#include "tamsen/cmd/server/shared_root.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/process/process.h"

namespace tamsen::cmd {
namespace {

namespace fs = std::filesystem;

// The watchdog remounts a view only on a look that was taken and failed: in
// a shortage of descriptors, a healthy mount reads as unknown, not as
// unhealthy.
TEST(CheckViewTest, ALookThatCannotBeTakenIsNoVerdict) {
  base::Error why;
  EXPECT_EQ(CheckView("/proc", &why), ViewCheck::kHealthy);
  fs::path plain = testing_support::MakeTempDir("tamsen-view");
  EXPECT_EQ(CheckView(plain, &why), ViewCheck::kUnhealthy);  // not mounted
  if (testing_support::DescriptorShortage::kStageable) {
    testing_support::DescriptorShortage shortage;
    EXPECT_EQ(CheckView("/proc", &why), ViewCheck::kUnknown);
    shortage.Release();
    EXPECT_NE(why.message().find("Too many open files"), std::string::npos)
        << why.message();
  }
  EXPECT_EQ(CheckView("/proc", &why), ViewCheck::kHealthy);
  fs::remove_all(plain);
}

}  // namespace
}  // namespace tamsen::cmd
