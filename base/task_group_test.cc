/*
 * Runs real threads through a group to check the ways its tasks end: the group's own Stop,
 * cancellation of the parent context, or simply returning. Atomics carry the results out of the
 * task threads.
 */
#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace std::chrono_literals;

namespace base {
namespace {

TEST(TaskGroupTest, StopEndsTasksAndDestructorJoins) {
  std::atomic<int> finished = 0;
  {
    TaskGroup group;
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(group.Go([&](const Context& ctx) {
        // Blocks until cancellation, so the 10ms wait below must time out.
        ctx.Wait();
        ++finished;
      }));
    }
    EXPECT_FALSE(group.WaitFor(10ms));
    group.Stop();
    EXPECT_TRUE(group.WaitFor(30s));
  }
  EXPECT_EQ(finished, 4);
}

TEST(TaskGroupTest, ParentCancellationReachesTasksAndLateGoIsIgnored) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  TaskGroup group(parent);
  std::atomic<bool> saw = false;
  ASSERT_TRUE(group.Go([&](const Context& ctx) {
    ctx.Wait();
    saw = true;
  }));
  cancel();
  group.Wait();
  EXPECT_TRUE(saw);
  // Go finds the context cancelled and fails before making a thread; had the task run, it would
  // have cleared saw.
  auto late = group.Go([&](const Context&) { saw = false; });
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(kCanceled));
  group.Wait();
  EXPECT_TRUE(saw);
}

TEST(TaskGroupTest, ManyShortTasksLeaveNoThreadsBehind) {
  TaskGroup group;
  std::atomic<int> ran = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(group.Go([&](const Context&) { ++ran; }));
    // Each task ends before the next starts; Go joins the ended ones.
    while (ran.load() <= i) std::this_thread::yield();
  }
  // A task raises ran before it marks itself done, so Go may miss the latest one; this joins the
  // rest.
  EXPECT_TRUE(group.WaitFor(30s));
  EXPECT_EQ(ran, 200);
}

}  // namespace
}  // namespace base
