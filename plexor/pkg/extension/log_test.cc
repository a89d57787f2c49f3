#include "plexor/pkg/extension/log.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/files.h"
#include "plexor/pkg/extension/test_util.h"

namespace plexor::extension {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string readAll(const fs::path& p) { return base::ReadFile(p).value_or(""); }

TEST(LogTest, CategoriesGoToTheirFilesAndTheRelayFile) {
  TempDir dir;
  fs::path logs = dir.path() / "logs";
  ASSERT_TRUE(InitLogger(logs));
  SetDebugEnabled(false);
  Log("relay line {}", 1);
  LogSession("session line");
  LogHealthWith("", "health plain");
  LogHealthWith("Watchdog", "health tagged");
  debugLog("invisible");
  SetDebugEnabled(true);
  debugLogCat(LogCategory::kCommand, "debug command");
  SetDebugEnabled(false);

  for (const char* c : {"relay", "session", "command", "event", "health"}) {
    EXPECT_EQ(ListCategoryFiles(logs, c).size(), 1u) << c;
  }
  std::string relay = readAll(FindLatestLog(logs, "relay"));
  std::string session = readAll(FindLatestLog(logs, "session"));
  std::string command = readAll(FindLatestLog(logs, "command"));
  std::string health = readAll(FindLatestLog(logs, "health"));
  EXPECT_NE(relay.find("] [Relay] relay line 1\n"), std::string::npos);
  EXPECT_NE(relay.find("[Session] session line"), std::string::npos);
  EXPECT_EQ(session.find("relay line"), std::string::npos);
  EXPECT_NE(health.find("[Health] health plain"), std::string::npos);
  EXPECT_NE(health.find("[Watchdog] health tagged"), std::string::npos);
  EXPECT_NE(command.find("[Debug] debug command"), std::string::npos);
  EXPECT_NE(relay.find("[Debug] debug command"), std::string::npos);
  EXPECT_EQ(relay.find("invisible"), std::string::npos);
  // "[YYYY-MM-DD HH:MM:SS.mmm] "
  ASSERT_GE(relay.size(), 26u);
  EXPECT_EQ(relay[0], '[');
  EXPECT_EQ(relay[24], ']');
  EXPECT_EQ(relay[20], '.');
  EXPECT_EQ(FindLatestLog(dir.path(), "relay"), "");
}

TEST(LogTest, ContinuesSmallFilesAndRotatesAtTheLimit) {
  TempDir dir;
  auto make = [&](const std::string& name, int64_t size) {
    fs::path p = dir.path() / name;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  };
  make("session.20200101-000000.log", kMaxLogFileSize - 1);
  auto w = RotatingWriter::Open(dir.path(), "session");
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)->size(), kMaxLogFileSize - 1);
  EXPECT_EQ((*w)->current_path().filename(), "session.20200101-000000.log");
  ASSERT_TRUE((*w)->Write("x"));  // exactly at the limit: same file
  EXPECT_EQ((*w)->current_path().filename(), "session.20200101-000000.log");
  ASSERT_TRUE((*w)->Write("line\n"));  // past it: a new file takes the line
  EXPECT_NE((*w)->current_path().filename(), "session.20200101-000000.log");
  EXPECT_EQ(readAll((*w)->current_path()), "line\n");

  make("event.20200101-000000.log", kMaxLogFileSize);
  auto e = RotatingWriter::Open(dir.path(), "event");
  ASSERT_TRUE(e);
  EXPECT_NE((*e)->current_path().filename(), "event.20200101-000000.log");
  EXPECT_EQ((*e)->size(), 0);

  // Ten newest by name are kept; other categories are untouched.
  for (int i = 1; i <= 10; ++i) make(fmt::format("command.2020010{}-0000{:02}.log", i % 10, i), 1);
  make("command.20000101-000000.log", kMaxLogFileSize);
  auto c = RotatingWriter::Open(dir.path(), "command");
  ASSERT_TRUE(c);
  auto files = ListCategoryFiles(dir.path(), "command");
  EXPECT_EQ(files.size(), 10u);
  EXPECT_FALSE(fs::exists(dir.path() / "command.20000101-000000.log"));
  EXPECT_TRUE(fs::exists(dir.path() / "event.20200101-000000.log"));
}

TEST(LogTest, ThrottleWritesOncePerInterval) {
  auto t0 = std::chrono::system_clock::now();
  EXPECT_TRUE(ThrottleAllows("k-test", t0));
  EXPECT_FALSE(ThrottleAllows("k-test", t0 + std::chrono::seconds(200)));
  EXPECT_TRUE(ThrottleAllows("k-other", t0 + std::chrono::seconds(200)));
  EXPECT_TRUE(ThrottleAllows("k-test", t0 + std::chrono::seconds(301)));
  EXPECT_FALSE(ThrottleAllows("k-test", t0 + std::chrono::seconds(400)));
  EXPECT_TRUE(ThrottleAllows("k-test", t0 + std::chrono::seconds(601)));
}

TEST(LogTest, DurationsPrintLikeTheLogsExpect) {
  using namespace std::chrono;
  EXPECT_EQ(FormatDuration(minutes(5)), "5m0s");
  EXPECT_EQ(FormatDuration(seconds(30)), "30s");
  EXPECT_EQ(FormatDuration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(FormatDuration(milliseconds(100)), "100ms");
  EXPECT_EQ(FormatDuration(hours(1) + seconds(1)), "1h0m1s");
}

}  // namespace
}  // namespace plexor::extension
