/*
 * Exercises StatsStore against a console double, along with the date and duration helpers used for
 * reporting. The fixture gives the tests a private directory and options with a fixed device,
 * while reports travel through the real client call. Most checks read the file back from disk
 * instead of asking the store, so they cover what a restarted process would find. The later tests
 * make the console refuse, cut off or delay its answer and check that counts are neither lost nor
 * sent twice.
 */
#include "halvorn/mods/statistics/stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "halvorn/clients/cloudconsole/cloudconsole.h"
#include "halvorn/clients/cloudconsole/test_fixture.h"

namespace halvorn::mods::statistics {
namespace {

using namespace std::chrono_literals;
namespace fc = testing_support::console;

// Adds a private data directory to the console fixture, which supplies the console double and the
// context passed to ReportStats.
class StatsTest : public clients::cloudconsole::ConsoleTest {
 protected:
  void SetUp() override {
    ConsoleTest::SetUp();
    // The process id separates test binaries running side by side and the counter separates tests
    // within one; the removal clears what an earlier process with the same id may have left.
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("sts-test-{}-{}", ::getpid(), counter_++);
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    ConsoleTest::TearDown();
  }

  // The directory is only named here, not created, so a store's first write has to make it.
  // Several stores built from these options within one test share the same file, which is how a
  // restart is imitated.
  StatsOptions Options() {
    StatsOptions o;
    o.dir = dir_ / "data" / "sts";
    o.device_id = [] { return base::Result<std::string>("1|windows.dev"); };
    o.device_info = [] {
      types::DeviceInfo i;
      i.OS = "windows";
      return base::Result<types::DeviceInfo>(i);
    };
    o.report = clients::cloudconsole::ReportUserStsInfo;
    return o;
  }

  // Parses the file on disk with the production reader. The checks are EXPECT because the function
  // returns a value.
  types::StatsData ReadFile(const StatsStore& s) {
    auto text = base::ReadFile(s.FilePath());
    EXPECT_TRUE(text);
    auto j = base::ParseJson(*text);
    EXPECT_TRUE(j);
    return *types::StatsDataFromJson(*j);
  }

  static inline std::atomic<int> counter_{0};
  std::filesystem::path dir_;
};

TEST_F(StatsTest, CountsGoToDiskPerDeviceAndUser) {
  StatsStore store(Options());
  ASSERT_TRUE(store.IncDeskAppCall("global"));
  auto text = base::ReadFile(store.FilePath());
  ASSERT_TRUE(text);
  // Pins the file's layout: two-space indentation, version before device, device_id first within
  // it, and no newline at the end.
  EXPECT_TRUE(text->starts_with(
      "{\n  \"version\": \"3\",\n  \"device\": {\n    \"device_id\""));
  EXPECT_FALSE(text->ends_with("\n"));
  auto s = ReadFile(store);
  EXPECT_EQ(s.Device.DeviceID, "1|windows.dev");
  EXPECT_EQ(s.Device.C.DireduzLaunch, 1);
  ASSERT_EQ(s.User.size(), 1u);
  EXPECT_EQ(s.User[0].UserID, "global");
  EXPECT_EQ(s.User[0].C.DireduzLaunch, 1);
  EXPECT_EQ(s.Device.Date, DateText(SysClock::now()));
  EXPECT_TRUE(s.Device.Date.ends_with(":00:00"));

  ASSERT_TRUE(store.IncQueryCount(""));  // device only
  ASSERT_TRUE(store.IncCreateTasks("u-b"));
  ASSERT_TRUE(store.IncQueryCount("global"));
  ASSERT_TRUE(store.IncQueryCount("u-b"));
  s = ReadFile(store);
  // The three are the call without a user, the one for "global" and the one for "u-b"; an empty
  // user id raises the device total without adding a user entry.
  EXPECT_EQ(s.Device.C.ChatCalls, 3);
  EXPECT_EQ(s.Device.C.CreateTasks, 1);
  ASSERT_EQ(s.User.size(), 2u);
  // Users stay in the order in which they were first counted.
  EXPECT_EQ(s.User[0].UserID, "global");
  EXPECT_EQ(s.User[0].C.ChatCalls, 1);
  EXPECT_EQ(s.User[1].UserID, "u-b");
  EXPECT_EQ(s.User[1].C.ChatCalls, 1);

  // A new process over the same directory carries on from the file.
  StatsStore again(Options());
  auto got = again.GetStats();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, s);
  ASSERT_TRUE(again.IncQueryCount("u-b"));
  EXPECT_EQ(ReadFile(again).User[1].C.ChatCalls, 2);
}

TEST_F(StatsTest, ReportClearsOnlyWhatWasSent) {
  StatsStore store(Options());
  ASSERT_TRUE(store.IncDeskAppCall("global"));
  ASSERT_TRUE(store.IncQueryCount("global"));
  store.ReportStats(ctx_);
  auto reports = console().Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["device_id"], "1|windows.dev");
  EXPECT_EQ(reports[0]["device"]["chat_calls"], 1);
  EXPECT_EQ(reports[0]["user"][0]["user_id"], "global");
  EXPECT_EQ(reports[0]["device_info"]["os"], "windows");
  EXPECT_TRUE(reports[0]["app_info"].contains("kestov_app_ver"));
  auto s = ReadFile(store);
  // After an accepted report the version and device id remain, the device counters drop to zero
  // and the user entries disappear.
  EXPECT_EQ(s.Version, "3");
  EXPECT_EQ(s.Device.DeviceID, "1|windows.dev");
  EXPECT_TRUE(s.Device.C.IsZero());
  EXPECT_TRUE(s.User.empty());

  // Counts that arrive while a report is under way stay for the next one.
  console().On(fc::kStsReportPath,
               [&](const fc::ReceivedRequest&, fc::Conn& conn) {
                 // This runs while the store waits for its answer, after the report's content was
                 // fixed. The new count must therefore neither block on the running report nor be
                 // cleared by its success.
                 EXPECT_TRUE(store.IncQueryCount("late"));
                 conn.Reply(200, R"({"code":0,"message":"ok"})");
               });
  ASSERT_TRUE(store.IncCreateTasks("global"));
  store.ReportStats(ctx_);
  s = ReadFile(store);
  // Only create_tasks was sent, so it falls from 1 to 0, while the chat call made during the
  // exchange stays. "global" is gone because nothing of it was left.
  EXPECT_EQ(s.Device.C.ChatCalls, 1);
  EXPECT_EQ(s.Device.C.CreateTasks, 0);
  ASSERT_EQ(s.User.size(), 1u);
  EXPECT_EQ(s.User[0].UserID, "late");
  EXPECT_EQ(s.User[0].C.ChatCalls, 1);
}

TEST_F(StatsTest, FailedReportsKeepEveryCount) {
  StatsStore store(Options());
  ASSERT_TRUE(store.IncQueryCount("u"));
  // Three ways to fail: an error code inside a 200 answer, a proxy page that is not JSON, and a
  // body that breaks off after 4 of its announced 30 bytes.
  const std::function<void(const fc::ReceivedRequest&, fc::Conn&)> faults[] = {
      [](const fc::ReceivedRequest&, fc::Conn& c) {
        c.Reply(200, R"({"code":500,"message":"x"})");
      },
      [](const fc::ReceivedRequest&, fc::Conn& c) {
        c.Reply(502, "<html>proxy error</html>");
      },
      [](const fc::ReceivedRequest&, fc::Conn& c) {
        c.Raw("HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n{\"co");
        c.Close();
      },
  };
  for (const auto& f : faults) {
    console().On(fc::kStsReportPath, f);
    store.ReportStats(ctx_);
    ASSERT_TRUE(store.IncQueryCount("u"));
  }
  console_.reset();  // console gone entirely
  store.ReportStats(ctx_);
  auto s = ReadFile(store);
  // One count before the loop and one after each of the three faults make 4; the last report, with
  // no console, adds and removes nothing.
  EXPECT_EQ(s.Device.C.ChatCalls, 4);
  EXPECT_EQ(s.User[0].C.ChatCalls, 4);
}

TEST_F(StatsTest, OldVersionIsReportedAsIsAndDamagedFileIsSetAside) {
  StatsStore store(Options());
  // Nothing has been counted yet, so the directory does not exist and the test must create it
  // before planting a file.
  std::filesystem::create_directories(store.FilePath().parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(
      store.FilePath(),
      R"({"version":"2","device":{"device_id":"old","model_calls":5},"user":null})"));
  // The store was constructed before the file was written, so this passes only if the file is read
  // on use and not just in the constructor.
  store.ReportStats(ctx_);
  auto reports = console().Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["version"], "2");
  EXPECT_EQ(reports[0]["device"]["model_calls"], 5);
  EXPECT_EQ(ReadFile(store).Version, "3");

  StatsStore fresh(Options());
  // JSON cut off in the middle of an object, as a damaged file would be.
  ASSERT_TRUE(base::WriteFileAtomic(fresh.FilePath(),
                                    "{\"version\": \"3\", \"device\": {"));
  ASSERT_TRUE(fresh.IncQueryCount("u"));
  // Counting starts over from an empty record, so the result is 1, and the damaged file is kept
  // beside it under a ".corrupt" suffix.
  EXPECT_EQ(ReadFile(fresh).Device.C.ChatCalls, 1);
  EXPECT_TRUE(std::filesystem::exists(fresh.FilePath().string() + ".corrupt"));
}

TEST_F(StatsTest, ConcurrentCountsAndReportsLoseNothing) {
  StatsStore store(Options());
  std::atomic<bool> stop{false};
  std::jthread reporter([&] {
    while (!stop) store.ReportStats(ctx_);
  });
  {
    // Leaving this scope joins the four workers, so every count is made before the reporter is
    // told to stop.
    std::vector<std::jthread> workers;
    for (int t = 0; t < 4; ++t) {
      // The loop variable is captured by value because it changes while the threads run. Taken
      // modulo 2 it puts two threads on each user, so they compete for the same entry.
      workers.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i)
          ASSERT_TRUE(store.IncQueryCount(fmt::format("u{}", t % 2)));
      });
    }
  }
  stop = true;
  // The join must come before the sums: a report still under way could have reached the console
  // without yet being subtracted from the file, and its counts would be added twice.
  reporter.join();
  int64_t reported = 0;
  for (const auto& r : console().Reports())
    reported += r["device"]["chat_calls"].get<int64_t>();
  // Four workers times 25 calls make 100, however they are split between the accepted reports and
  // the file.
  EXPECT_EQ(reported + ReadFile(store).Device.C.ChatCalls, 100);
}

TEST(StatsTimeTest, DatesAndWaits) {
  using namespace std::chrono;
  auto t = sys_seconds(seconds(1'700'000'000)) + 1234ms;  // 22:13:21.234 UTC
  std::string d = DateText(t);
  EXPECT_TRUE(d.ends_with(":00:00")) << d;
  EXPECT_EQ(d.size(), 19u);
  // The wait runs to a full minute, ten minutes after the start of the current one: 22:13:21.234
  // plus 9 min 38.766 s is 22:23:00. A time already on a full minute, as in the next check, waits
  // the whole 10 minutes.
  EXPECT_EQ(NextReportWait(t), 9min + 38766ms);
  EXPECT_EQ(NextReportWait(sys_seconds(seconds(1'700'000'040))), 10min);
  // Fractions lose their trailing zeros, while zero units below the largest one are kept, as in
  // "1h0m1s".
  EXPECT_EQ(DurationText(9min + 32500ms), "9m32.5s");
  EXPECT_EQ(DurationText(10min), "10m0s");
  EXPECT_EQ(DurationText(1h + 1s), "1h0m1s");
}

}  // namespace
}  // namespace halvorn::mods::statistics
