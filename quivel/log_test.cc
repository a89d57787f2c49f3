/*
 * Drives dailyFileWriter against temporary folders, once with a clock the test moves across
 * midnight and once with the real clock and a folder that appears late.
 */
#include "quivel/log.h"

#include <gtest/gtest.h>
#include <time.h>

#include "base/files.h"
#include "testing/process/process.h"

namespace quivel {
namespace {

using Clock = std::chrono::system_clock;

Clock::time_point localTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // Negative lets mktime work out whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  return Clock::from_time_t(::mktime(&tm));
}

TEST(DailyFileWriterTest, NewLocalDayOpensANewFile) {
  fs::path dir = testing_support::MakeTempDir("quivel-log");
  Clock::time_point now = localTime(2024, 3, 9, 23, 59, 59);
  // The clock reads now by reference, so assigning to it below moves the writer's date.
  dailyFileWriter w(dir, [&] { return now; });
  ASSERT_TRUE(w.Write("one\n"));
  ASSERT_TRUE(w.Write("two\n"));
  // Two seconds later but a new local day, so the third write must switch files while the first
  // two share one.
  now = localTime(2024, 3, 10, 0, 0, 1);
  ASSERT_TRUE(w.Write("three\n"));
  EXPECT_EQ(
      base::ReadFile(dir / "transparent-proxy.2024-03-09.log").value_or(""),
      "one\ntwo\n");
  EXPECT_EQ(
      base::ReadFile(dir / "transparent-proxy.2024-03-10.log").value_or(""),
      "three\n");
  fs::remove_all(dir);
}

TEST(DailyFileWriterTest, UnopenableFileLosesTheLineAndRetries) {
  fs::path dir = testing_support::MakeTempDir("quivel-log");
  // Left uncreated, so the first open fails with ENOENT.
  fs::path missing = dir / "later";
  dailyFileWriter w(missing);
  auto s = w.Write("lost\n");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("No such file or directory"),
            std::string::npos);
  fs::create_directories(missing);
  ASSERT_TRUE(w.Write("kept\n"));
  int files = 0;
  // The real clock names the file, so the test lists the folder instead of assuming a date.
  for (const auto& e : fs::directory_iterator(missing)) {
    ++files;
    EXPECT_EQ(base::ReadFile(e.path()).value_or(""), "kept\n");
  }
  EXPECT_EQ(files, 1);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quivel
