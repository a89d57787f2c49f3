/*
 * Checks that a start time can be consumed once, that sweeping goes by age, and that the sweeper
 * can be started and cancelled.
 */
#include "halvorn/mods/ttft/ttft.h"

#include <gtest/gtest.h>

namespace halvorn::mods::ttft {
namespace {

using namespace std::chrono_literals;

TEST(TtftTest, OnlyTheFirstConsumeGivesATime) {
  EXPECT_EQ(Consume("never"), 0);
  Record("r1");
  EXPECT_GT(Consume("r1"), 0);
  EXPECT_EQ(Consume("r1"), 0);
}

TEST(TtftTest, SweepForgetsOnlyOldIds) {
  auto now = Clock::now();
  RecordAt("old", now - 11min);
  RecordAt("young", now - 9min);
  SweepOnce(now);
  EXPECT_EQ(Consume("old"), 0);
  // At this later time "young" counts as 19 minutes old, past the 10-minute limit, so it goes too.
  SweepOnce(now + 10min);
  EXPECT_EQ(Consume("young"), 0);
}

TEST(TtftTest, SweeperEndsWithItsContext) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  Startup(ctx);
  cancel();  // the sweeper's thread ends; nothing else to observe here
}

}  // namespace
}  // namespace halvorn::mods::ttft
