/*
 * Pins the text for whole and fractional seconds, milliseconds, zero and long spans.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(DurationTest, PrintsHoursMinutesSeconds) {
  using namespace std::chrono;
  EXPECT_EQ(FormatDuration(minutes(5)), "5m0s");
  EXPECT_EQ(FormatDuration(seconds(30)), "30s");
  EXPECT_EQ(FormatDuration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(FormatDuration(milliseconds(100)), "100ms");
  EXPECT_EQ(FormatDuration(hours(1) + seconds(1)), "1h0m1s");
  // Hours are the largest unit, so thirty days stay 720h instead of rolling over into days.
  EXPECT_EQ(FormatDuration(hours(720) + seconds(5)), "720h0m5s");
  EXPECT_EQ(FormatDuration(nanoseconds(0)), "0s");
}

}  // namespace
}  // namespace base
