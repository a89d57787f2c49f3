/*
 * Exercises the logger on real files in temporary folders. The logger is shared by the whole
 * process, so tests that log through it first call InitLogger with their own folder, and wait with
 * FlushLogs or StopLogs before reading files back. The rotation tests drive NewRotatingWriter
 * directly on files enlarged with ftruncate. The time and throttle tests pass in chosen time
 * points, so nothing has to wait for the clock.
 */
#include "plexor/pkg/extension/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/files.h"
#include "plexor/pkg/extension/test_util.h"

namespace plexor::extension {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A file that cannot be read counts as empty, so a search for expected text in it fails the test.
std::string readAll(const fs::path& p) {
  return base::ReadFile(p).value_or("");
}

TEST(LogTest, CategoriesGoToTheirFilesAndTheRelayFile) {
  TempDir dir;
  fs::path logs = dir.path() / "logs";
  ASSERT_TRUE(InitLogger(logs));
  // The debug flag is process-wide and outlives a test, so it is set explicitly here and switched
  // off again below.
  SetDebugEnabled(false);
  Log("relay line {}", 1);
  LogSession("session line");
  // An empty component falls back to the "[Health]" tag; the next call replaces the tag with its
  // own.
  LogHealthWith("", "health plain");
  LogHealthWith("Watchdog", "health tagged");
  debugLog("invisible");
  SetDebugEnabled(true);
  debugLogCat(LogCategory::kCommand, "debug command");
  SetDebugEnabled(false);
  FlushLogs();

  // "event" has a file although nothing was logged to it, because InitLogger opens every
  // category's writer.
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
  // The bracket is at 0 and the 23 characters of time at 1 to 23, which puts the dot before the
  // milliseconds at 20 and the closing bracket at 24.
  EXPECT_EQ(relay[0], '[');
  EXPECT_EQ(relay[24], ']');
  EXPECT_EQ(relay[20], '.');
  // The parent folder holds only the "logs" folder, whose name matches no category file.
  EXPECT_EQ(FindLatestLog(dir.path(), "relay"), "");
}

TEST(LogTest, ContinuesSmallFilesAndRotatesAtTheLimit) {
  TempDir dir;
  // ftruncate sets the size without writing the data. A failed ASSERT in here leaves only the
  // lambda, not the test.
  auto make = [&](const std::string& name, int64_t size) {
    fs::path p = dir.path() / name;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  };
  make("session.20200101-000000.log", kMaxLogFileSize - 1);
  auto w = NewRotatingWriter(dir.path(), "session");
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)->size(), kMaxLogFileSize - 1);
  EXPECT_EQ((*w)->path().filename(), "session.20200101-000000.log");
  ASSERT_TRUE((*w)->Write("x"));  // exactly at the limit: same file
  EXPECT_EQ((*w)->path().filename(), "session.20200101-000000.log");
  ASSERT_TRUE((*w)->Write("line\n"));  // past it: a new file takes the line
  EXPECT_NE((*w)->path().filename(), "session.20200101-000000.log");
  EXPECT_EQ(readAll((*w)->path()), "line\n");

  // A file exactly at the limit is not continued on opening, although a write may fill one up to
  // that size.
  make("event.20200101-000000.log", kMaxLogFileSize);
  auto e = NewRotatingWriter(dir.path(), "event");
  ASSERT_TRUE(e);
  EXPECT_NE((*e)->path().filename(), "event.20200101-000000.log");
  EXPECT_EQ((*e)->size(), 0);

  // Ten newest by name are kept; other categories are untouched.
  for (int i = 1; i <= 10; ++i)
    make(fmt::format("command.2020010{}-0000{:02}.log", i % 10, i), 1);
  // Made last and first by name, so it is the newest by modification time even on a tie. Being
  // full, it forces a new file, the twelfth; cleanup then removes the first two names, this one
  // and the i = 10 file, whose day field is 00.
  make("command.20000101-000000.log", kMaxLogFileSize);
  auto c = NewRotatingWriter(dir.path(), "command");
  ASSERT_TRUE(c);
  auto files = ListCategoryFiles(dir.path(), "command");
  EXPECT_EQ(files.size(), 10u);
  EXPECT_FALSE(fs::exists(dir.path() / "command.20000101-000000.log"));
  EXPECT_TRUE(fs::exists(dir.path() / "event.20200101-000000.log"));
}

TEST(LogTest, AFailedRotationIsRetriedAtTheNextLine) {
  TempDir dir;
  fs::path logs = dir.path() / "logs";
  fs::create_directories(logs);
  fs::path full = logs / "session.20200101-000000.log";
  {
    int fd = ::open(full.c_str(), O_WRONLY | O_CREAT, 0644);
    // Two bytes are left, so the file is continued on opening but either six- or seven-byte line
    // below needs a rotation.
    ASSERT_EQ(::ftruncate(fd, kMaxLogFileSize - 2), 0);
    ::close(fd);
  }
  auto w = NewRotatingWriter(logs, "session");
  ASSERT_TRUE(w);
  // The folder goes away: the rotation this line needs cannot open a file.
  fs::rename(logs, dir.path() / "away");
  EXPECT_FALSE((*w)->Write("first\n"));
  // With the folder back, the same writer must rotate successfully without being opened again.
  fs::rename(dir.path() / "away", logs);
  auto again = (*w)->Write("second\n");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE((*w)->path(), full);
  EXPECT_EQ(readAll((*w)->path()), "second\n");
  // The size is unchanged, so the failed line was not squeezed into the old file.
  EXPECT_EQ(fs::file_size(full), static_cast<uintmax_t>(kMaxLogFileSize - 2));
}

TEST(LogTest, ControlCharactersCannotForgeALine) {
  TempDir dir;
  fs::path logs = dir.path() / "logs";
  ASSERT_TRUE(InitLogger(logs));
  // The argument carries a newline followed by what looks like a complete entry, then a carriage
  // return, two other control characters and a tab.
  LogSession("Client connected with connId: {} (total: {})",
             "a\n[2020-01-01 00:00:00.000] [Session] forged\r\x01\x7f\ttab", 1);
  FlushLogs();
  std::string session = readAll(FindLatestLog(logs, "session"));
  EXPECT_EQ(std::count(session.begin(), session.end(), '\n'), 1) << session;
  // Everything but the tab appears in escaped form, and the real newline comes only at the end.
  EXPECT_NE(session.find("connId: a\\n[2020-01-01 00:00:00.000] [Session] "
                         "forged\\r\\x01\\x7f\ttab (total: 1)\n"),
            std::string::npos)
      << session;
}

TEST(LogTest, StopJoinsTheWriterAndLaterLinesAreStillWritten) {
  TempDir dir;
  fs::path logs = dir.path() / "logs";
  ASSERT_TRUE(InitLogger(logs));
  auto writerThreads = [] {
    int n = 0;
    // Linux lists one folder per thread here, and its comm file holds the thread's name and a
    // newline. A thread that ends during the scan reads as empty and is not counted.
    for (auto& t : fs::directory_iterator("/proc/self/task")) {
      if (readAll(t.path() / "comm") == "plexor-log\n") ++n;
    }
    return n;
  };
  Log("queued");
  FlushLogs();
  EXPECT_EQ(writerThreads(), 1);
  StopLogs();
  // A joined thread leaves the process's task list a moment after the join
  // returns (the kernel wakes the joiner before it releases the thread).
  for (int i = 0; i < 1000 && writerThreads() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(writerThreads(), 0);
  Log("after stop");
  // There is no FlushLogs before this read: after StopLogs a line is written on the calling
  // thread, so it is in the file when Log returns.
  std::string relay = readAll(FindLatestLog(logs, "relay"));
  EXPECT_NE(relay.find("] [Relay] queued\n"), std::string::npos);
  EXPECT_NE(relay.find("] [Relay] after stop\n"), std::string::npos);
  // Initialising again brings the writer back.
  ASSERT_TRUE(InitLogger(logs));
  Log("again");
  FlushLogs();
  // One thread, not two: the existing queue is restarted rather than joined by a second.
  EXPECT_EQ(writerThreads(), 1);
}

TEST(LogTest, LinesFromManyThreadsArriveWholeAndInOrder) {
  TempDir dir;
  fs::path logs = dir.path() / "logs";
  ASSERT_TRUE(InitLogger(logs));
  constexpr int kThreads = 4, kLines = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        // Odd threads log commands and even ones relay lines, so the relay file receives both
        // kinds. The padding of 0 to 96 characters makes a cut or mixed line show up as a wrong
        // length.
        if (t % 2)
          LogCommand("t{} n{} {}", t, i, std::string(i % 97, 'x'));
        else
          Log("t{} n{}", t, i);
      }
    });
  }
  // Joining first means every line has been queued before the flush starts waiting.
  for (auto& th : threads) th.join();
  FlushLogs();

  // 12000 lines of under 150 bytes stay far below 10 MiB, so each series is still a single file.
  std::string relay = readAll(FindLatestLog(logs, "relay"));
  std::string command = readAll(FindLatestLog(logs, "command"));
  std::vector<int> next(kThreads, 0);
  size_t count = 0;
  for (size_t at = 0; at < relay.size();) {
    size_t end = relay.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    std::string_view line(relay.data() + at, end - at);
    at = end + 1;
    int t = -1, i = -1;
    // Matches the bracket that closes the tag; the one after the time is followed by " [" instead.
    // Adding 3 then lands on the thread number.
    size_t p = line.find("] t");
    ASSERT_NE(p, std::string_view::npos) << line;
    ASSERT_EQ(std::sscanf(line.data() + p + 3, "%d n%d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    // Order is promised only within one thread, so each has its own expected number; lines of
    // different threads may interleave freely.
    EXPECT_EQ(i, next[t]) << line;
    next[t] = i + 1;
    if (t % 2) {
      // Counts the characters after the last space. With no padding the line ends in that space
      // and the count is 0.
      EXPECT_EQ(line.size() - line.rfind(' ') - 1, size_t(i % 97)) << line;
    }
    ++count;
  }
  EXPECT_EQ(count, size_t(kThreads * kLines));
  // 4 / 2 * 3000 = 6000 lines, those of threads 1 and 3.
  EXPECT_EQ(std::count(command.begin(), command.end(), '\n'),
            kThreads / 2 * kLines);
  EXPECT_EQ(command.find("[Relay]"), std::string::npos);
}

TEST(LogTest, TimeStampsAreLocalWithMilliseconds) {
  using namespace std::chrono;
  auto base = system_clock::time_point(seconds(1790000000));
  // The first two times share a second and so use the cached text; the third is in the next second
  // with milliseconds 000, and the last falls on a later date.
  for (auto t : {base + milliseconds(5), base + milliseconds(999),
                 base + seconds(1), base + hours(30) + milliseconds(42)}) {
    time_t secs = system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    char want[32];
    std::strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S", &tm);
    auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000;
    EXPECT_EQ(FormatLogTime(t), fmt::format("{}.{:03}", want, ms));
  }
}

TEST(LogTest, ThrottleWritesOncePerInterval) {
  auto t0 = std::chrono::system_clock::now();
  EXPECT_TRUE(ThrottleAllows("k-test", t0));
  EXPECT_FALSE(ThrottleAllows("k-test", t0 + std::chrono::seconds(200)));
  EXPECT_TRUE(ThrottleAllows("k-other", t0 + std::chrono::seconds(200)));
  // Passes because the refusal at 200 s did not move the stored time from 0 s. This call stores
  // 301 s, so 400 s is only 99 s later and is refused, while 601 s is exactly 300 s later and
  // passes.
  EXPECT_TRUE(ThrottleAllows("k-test", t0 + std::chrono::seconds(301)));
  EXPECT_FALSE(ThrottleAllows("k-test", t0 + std::chrono::seconds(400)));
  EXPECT_TRUE(ThrottleAllows("k-test", t0 + std::chrono::seconds(601)));
}

}  // namespace
}  // namespace plexor::extension
