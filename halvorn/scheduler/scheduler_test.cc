/*
 * Checks the published pointer through its cycle: withdrawn, published, withdrawn again.
 */
#include "halvorn/scheduler/scheduler.h"

#include <gtest/gtest.h>

#include "halvorn/scheduler/service.h"

namespace halvorn::scheduler {
namespace {

TEST(SchedulerDefaultTest, NotReadyUntilPublished) {
  SetDefault(nullptr);
  auto none = Default();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kErrSchedulerNotReady));
  EXPECT_EQ(none.error().message(), "scheduler is not ready");

  Service::Options o;
  // The service is never started, so this folder is neither locked nor loaded, and its
  // destructor's Stop returns at once.
  o.dir = "/nonexistent/scheduler";
  std::shared_ptr<Scheduler> s = std::make_shared<Service>(std::move(o));
  SetDefault(s);
  EXPECT_EQ(Default().value(), s);
  SetDefault(nullptr);
  EXPECT_FALSE(Default());
}

}  // namespace
}  // namespace halvorn::scheduler
