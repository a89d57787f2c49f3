/*
 * Pins the exact texts that durations and time stamps produce, then feeds stamps through the
 * parser and back. The instants are built from calendar literals, so no result depends on the
 * machine's clock or zone.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono;

TEST(FormatDurationTest, GoForms) {
  // The final row has a magnitude of 2^63 nanoseconds, one more than int64 can hold, so it covers
  // the unsigned negation.
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {999ns, "999ns"},
      {1500ns, "1.5µs"},
      {100ms, "100ms"},
      {1500ms, "1.5s"},
      {30s, "30s"},
      {60s, "1m0s"},
      {hours(1) + 1s, "1h0m1s"},
      {hours(26) + minutes(3) + 4500ms, "26h3m4.5s"},
      {-1500ms, "-1.5s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(RFC3339Test, FormatsInTheStoredZone) {
  auto at = sys_days(2024y / March / 9) + 14h + 5min + 7s + 42ms;
  EXPECT_EQ(FormatRFC3339(ZonedTime{at, 0}), "2024-03-09T14:05:07Z");
  EXPECT_EQ(FormatRFC3339Nano(ZonedTime{at, 0}), "2024-03-09T14:05:07.042Z");
  // Two hours behind UTC crosses back to the previous day.
  auto early = sys_days(2024y / March / 9) + 1h;
  EXPECT_EQ(FormatRFC3339(ZonedTime{early, -2 * 3600 - 30 * 60}),
            "2024-03-08T22:30:00-02:30");
  // A single nanosecond must keep its eight leading zeros.
  EXPECT_EQ(FormatRFC3339Nano(ZonedTime{early + 1ns, 8 * 3600}),
            "2024-03-09T09:00:00.000000001+08:00");
}

TEST(RFC3339Test, ParseKeepsTheOffsetAndRoundTrips) {
  // Texts come back byte for byte because they are already in the written form: "Z" for a zero
  // offset and no trailing zeros in a fraction.
  for (const char* text :
       {"2024-03-09T14:05:07Z", "2024-03-09T14:05:07.5+08:00",
        "1999-12-31T23:59:59.123456789-05:00"}) {
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(FormatRFC3339Nano(*t), text);
  }
  auto t = ParseRFC3339("2024-03-09T16:05:07+02:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->at, sys_days(2024y / March / 9) + 14h + 5min + 7s);
  EXPECT_EQ(t->offset_seconds, 7200);
  // Covers empty and cut-off texts, month 13, a missing offset, a dot without digits and trailing
  // characters.
  for (const char* bad :
       {"", "2024-03-09", "2024-13-01T00:00:00Z", "2024-03-09T14:05:07",
        "2024-03-09T14:05:07.Z", "2024-03-09T14:05:07Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace base
