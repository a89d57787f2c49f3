// The real halvorn binary against the console double: usage reports at
// start and at shutdown, and counts kept across restarts while the console
// refuses them.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "testing/console/fake_console.h"
#include "testing/process/process.h"

namespace {

using namespace std::chrono_literals;
namespace fc = testing_support::console;
using nlohmann::json;

// The temporary home is a fixture member, so gtest gives each test its own, while two RunOnce
// calls inside one test work on the same files, as a restart would.
class StatsProcessTest : public ::testing::Test {
 protected:
  testing_support::TempHome home_{"halvorn_sts_"};
  const std::filesystem::path& dir_ = home_.dir();

  // Starts halvorn, waits for `reports` accepted or refused report calls,
  // then stops it with an interrupt and returns its exit code.
  int RunOnce(fc::FakeConsole& console, size_t calls_before_stop) {
    int port = testing_support::FreePort();
    testing_support::Process p(
        {(testing_support::BinDir() / "halvorn").string(), "-port",
         std::to_string(port), "-log-dir", "log", "-log-stdout=false",
         "-user-id", "u-e2e", "-proxy-port", std::to_string(console.Port()),
         "-proxy-target-domain", console.Origin()},
        dir_, dir_ / "out");
    // These checks are EXPECT because gtest's ASSERT macros only work in functions that return
    // void.
    EXPECT_TRUE(testing_support::WaitForPort(port, 10s)) << p.Stdout();
    // The wait ends after at most 200 × 50 ms = 10 s without failing by itself; a missing report
    // shows up in the caller's checks.
    for (int i = 0;
         i < 200 && console.CountFor(fc::kStsReportPath) < calls_before_stop;
         ++i) {
      std::this_thread::sleep_for(50ms);
    }
    p.Signal(SIGINT);
    auto code = p.Wait(20s);
    // Without an exit code within the 20 s the result is -1, which the callers' comparison with 0
    // turns into a failure.
    return code.value_or(-1);
  }

  json StsFile() {
    // Searching the whole tree keeps the test independent of where the file lives. A missing file
    // gives null and broken JSON a discarded value, and is_object() is false for both.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
      if (e.path().filename() == "sts.json") {
        std::ifstream in(e.path());
        std::stringstream ss;
        ss << in.rdbuf();
        return json::parse(ss.str(), nullptr, false);
      }
    }
    return nullptr;
  }
};

TEST_F(StatsProcessTest, ReportsAtStartAndShutdown) {
  fc::FakeConsole console;
  ASSERT_EQ(RunOnce(console, 1), 0);
  auto reports = console.Reports();
  ASSERT_GE(reports.size(), 2u);  // at start, and once more at shutdown
  EXPECT_EQ(reports[0]["device"]["direduz_launch"], 1);
  EXPECT_EQ(reports[0]["user"][0]["user_id"], "u-e2e");
  EXPECT_EQ(reports[0]["version"], "3");
  // The launch was already delivered by the first report, so the closing one carries 0.
  EXPECT_EQ(reports.back()["device"]["direduz_launch"], 0);
  auto sent = console.RequestsFor(fc::kStsReportPath);
  EXPECT_EQ(sent[0].target, console.Origin() + fc::kStsReportPath);

  json file = StsFile();
  ASSERT_TRUE(file.is_object());
  EXPECT_EQ(file["device"]["direduz_launch"], 0);
  EXPECT_TRUE(file["user"].empty());
}

TEST_F(StatsProcessTest, RefusedReportsKeepCountsAcrossRestarts) {
  fc::FakeConsole console;
  console.Reply(fc::kStsReportPath, 503, "<html>upstream down</html>");
  ASSERT_EQ(RunOnce(console, 1), 0);
  // The call count belongs to the console and runs on across both processes: with two calls from
  // the first run, at start and at shutdown, the third is the second run's own.
  ASSERT_EQ(RunOnce(console, 3), 0);
  json file = StsFile();
  ASSERT_TRUE(file.is_object());
  EXPECT_EQ(file["device"]["direduz_launch"], 2);
  EXPECT_EQ(file["user"][0]["direduz_launch"], 2);
  EXPECT_TRUE(console.Reports().empty());
}

}  // namespace
