#include "halvorn/scheduler/scheduler.h"

#include <gtest/gtest.h>

namespace halvorn::scheduler {
namespace {

struct Idle : Scheduler {
  base::Status Start() override { return {}; }
  base::Status Stop() override { return {}; }
  base::Result<std::vector<Job>> ListJobs(std::string_view) const override {
    return std::vector<Job>{};
  }
  bool NotifySessionAborted(std::string_view) override { return false; }
  bool IsScheduledSession(std::string_view) const override { return false; }
};

TEST(SchedulerDefaultTest, NotReadyUntilPublished) {
  SetDefault(nullptr);
  auto none = Default();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kErrSchedulerNotReady));
  EXPECT_EQ(none.error().message(), "scheduler is not ready");

  auto s = std::make_shared<Idle>();
  SetDefault(s);
  EXPECT_EQ(Default().value(), s);
  SetDefault(nullptr);
  EXPECT_FALSE(Default());
}

}  // namespace
}  // namespace halvorn::scheduler
