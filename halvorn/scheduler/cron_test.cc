#include "halvorn/scheduler/cron.h"

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include <sstream>

namespace halvorn::scheduler {
namespace {

SysTime At(const std::string& utc) {
  std::istringstream in(utc);
  date::sys_time<std::chrono::milliseconds> t;
  in >> date::parse("%FT%TZ", t);
  EXPECT_FALSE(in.fail()) << utc;
  return t;
}

std::string Text(SysTime t) {
  return date::format("%FT%TZ", std::chrono::floor<std::chrono::seconds>(t));
}

TEST(CronTest, NextFireTimes) {
  struct Case {
    std::string spec, from, want;  // want "" means no next activation
  } cases[] = {
      {"CRON_TZ=UTC 0 9 * * *", "2024-01-01T08:59:59Z", "2024-01-01T09:00:00Z"},
      // Strictly after: a fire time itself moves on to the next one.
      {"CRON_TZ=UTC 0 9 * * *", "2024-01-01T09:00:00Z", "2024-01-02T09:00:00Z"},
      {"CRON_TZ=UTC 0 0 31 * *", "2024-04-01T00:00:00Z",
       "2024-05-31T00:00:00Z"},
      {"CRON_TZ=UTC 59 23 31 12 *", "2024-12-31T23:59:00Z",
       "2025-12-31T23:59:00Z"},
      {"CRON_TZ=UTC 0 12 29 2 *", "2024-03-01T00:00:00Z",
       "2028-02-29T12:00:00Z"},
      {"CRON_TZ=UTC 0 0 30 2 *", "2024-01-01T00:00:00Z", ""},
      // Day of month and day of week both restricted: either matches.
      {"CRON_TZ=UTC 0 9 1 * 1", "2024-01-02T00:00:00Z", "2024-01-08T09:00:00Z"},
      {"CRON_TZ=UTC 0 9 1 * 1", "2024-01-29T10:00:00Z", "2024-02-01T09:00:00Z"},
      // One of them "*": both must match.
      {"CRON_TZ=UTC 0 9 * * 1-5", "2024-01-05T10:00:00Z",
       "2024-01-08T09:00:00Z"},
      {"CRON_TZ=UTC 0 0 13 * 5", "2024-01-01T00:00:00Z",
       "2024-01-05T00:00:00Z"},
      {"CRON_TZ=UTC 0 0 ? * fri", "2024-01-01T00:00:00Z",
       "2024-01-05T00:00:00Z"},
      {"CRON_TZ=UTC 0 0 * JAN-mar Sun", "2024-03-31T01:00:00Z",
       "2025-01-05T00:00:00Z"},
      // A stepped star restricts the day: either matches.
      {"CRON_TZ=UTC 0 0 */10 * 0", "2024-01-02T00:00:00Z",
       "2024-01-07T00:00:00Z"},
      {"CRON_TZ=UTC */15 * * * *", "2024-01-01T10:07:30Z",
       "2024-01-01T10:15:00Z"},
      {"CRON_TZ=UTC 5/20 * * * *", "2024-01-01T10:26:00Z",
       "2024-01-01T10:45:00Z"},
      {"CRON_TZ=UTC 10-30/10 8-10 * * *", "2024-01-01T10:31:00Z",
       "2024-01-02T08:10:00Z"},
      {"CRON_TZ=UTC 0,30 23 * * *", "2024-02-29T23:45:00Z",
       "2024-03-01T23:00:00Z"},
      // A zone without daylight saving.
      {"CRON_TZ=Asia/Shanghai 30 2 31 3 *", "2024-03-30T00:00:00Z",
       "2024-03-30T18:30:00Z"},
      {"CRON_TZ=Asia/Shanghai 30 2 * * *", "2024-10-26T19:00:00Z",
       "2024-10-27T18:30:00Z"},
      // Berlin skips 02:00-03:00 on 2024-03-31: the skipped time fires once,
      // at the end of the gap (01:00 UTC), then normally the next day.
      {"CRON_TZ=Europe/Berlin 30 2 * * *", "2024-03-30T12:00:00Z",
       "2024-03-31T01:00:00Z"},
      {"CRON_TZ=Europe/Berlin 30 2 * * *", "2024-03-31T01:00:00Z",
       "2024-04-01T00:30:00Z"},
      {"CRON_TZ=Europe/Berlin * 2 * * *", "2024-03-31T00:59:30Z",
       "2024-03-31T01:00:00Z"},
      {"CRON_TZ=Europe/Berlin * 2 * * *", "2024-03-31T01:00:00Z",
       "2024-04-01T00:00:00Z"},
      // Berlin repeats 02:00-03:00 on 2024-10-27: only the first pass fires.
      {"CRON_TZ=Europe/Berlin 30 2 * * *", "2024-10-26T12:00:00Z",
       "2024-10-27T00:30:00Z"},
      {"CRON_TZ=Europe/Berlin 30 2 * * *", "2024-10-27T00:30:00Z",
       "2024-10-28T01:30:00Z"},
      {"CRON_TZ=Europe/Berlin */30 2 * * *", "2024-10-27T00:45:00Z",
       "2024-10-28T01:00:00Z"},
      {"CRON_TZ=Europe/Berlin 0 3 * * *", "2024-10-27T00:45:00Z",
       "2024-10-27T02:00:00Z"},
  };
  for (const auto& c : cases) {
    auto spec = ParseCronSpec(c.spec);
    ASSERT_TRUE(spec) << c.spec << ": " << spec.error().message();
    auto next = spec->Next(At(c.from));
    EXPECT_EQ(next ? Text(*next) : "", c.want) << c.spec << " from " << c.from;
  }
}

TEST(CronTest, PlainExpressionUsesTheMachineZone) {
  auto spec = ParseCronSpec("0 9 * * *");
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->zone(), LocalZone());
  auto next = spec->Next(At("2024-06-01T00:00:00Z"));
  ASSERT_TRUE(next);
  auto local = date::make_zoned(LocalZone(), *next).get_local_time();
  EXPECT_EQ(
      date::format("%H:%M", std::chrono::floor<std::chrono::minutes>(local)),
      "09:00");
}

// The machine's zone is made without the database; it must be the zone the
// database names, with the same offsets.
TEST(CronTest, MachineZoneIsTheDatabasesZone) {
  const date::time_zone* db = date::current_zone();
  ASSERT_NE(LocalZone(), nullptr);
  EXPECT_EQ(LocalZone()->name(), db->name());
  for (const char* at : {"1990-01-01T00:00:00Z", "2024-03-31T01:30:00Z",
                         "2024-07-01T12:00:00Z", "2024-10-27T00:59:00Z"}) {
    auto t = std::chrono::time_point_cast<std::chrono::seconds>(At(at));
    EXPECT_EQ(LocalZone()->get_info(t).offset, db->get_info(t).offset) << at;
  }
}

TEST(CronTest, RejectsBadExpressions) {
  const char* bad[] = {
      "0 9 * *",
      "0 9 * * * *",
      "@daily",
      "60 * * * *",
      "* 24 * * *",
      "* * 0 * *",
      "* * 32 * *",
      "* * * 13 *",
      "* * * * 7",
      "*/0 * * * *",
      "5-1 * * * *",
      "a * * * *",
      "1,,2 * * * *",
      "1-2-3 * * * *",
      "1/2/3 * * * *",
      "* * L * *",
      "* * * * 1#2",
      "-1 * * * *",
      "CRON_TZ=Mars/Olympus 0 9 * * *",
      "CRON_TZ=UTC",
  };
  for (const char* spec : bad) {
    auto s = ParseCronSpec(spec);
    EXPECT_FALSE(s) << spec;
  }
  EXPECT_EQ(ParseCronSpec("0 9 * *").error().message(),
            "expected exactly 5 fields, found 4: 0 9 * *");
}

}  // namespace
}  // namespace halvorn::scheduler
