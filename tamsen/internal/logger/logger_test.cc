/*
 * Checks the logger by its written text: records go to a temporary file through SetOutputFd, and
 * the tests compare what they read back. The threshold and the output descriptor belong to the
 * logger and outlast a test, so each capturing test sets its own level and Capture's destructor
 * restores the output. Two live captures would compete for one output. The fatal case needs a
 * child process, whose exit status and standard error are matched instead.
 */
#include "tamsen/internal/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <algorithm>

#include "base/files.h"

namespace tamsen::logger {
namespace {

using ::testing::MatchesRegex;

// Records logged while it lives, read back from a temporary file.
class Capture {
 public:
  Capture() : file_(std::tmpfile()) { SetOutputFd(fileno(file_)); }
  ~Capture() {
    // Back to standard error before the file closes, so that no later record goes to a closed or
    // reused descriptor number.
    SetOutputFd(2);
    std::fclose(file_);
  }
  // Opening the /proc entry gives a new file description at offset 0, while the one the logger
  // writes through stands at the end of the records.
  std::string Text() const {
    return base::ReadFile("/proc/self/fd/" + std::to_string(fileno(file_)))
        .value_or("");
  }

 private:
  FILE* file_;
};

TEST(LoggerTest, LevelFromTheEnvironmentText) {
  struct Case {
    const char* text;
    Level level;
  } cases[] = {
      {" warning ", Level::kWarn}, {"WARN", Level::kWarn},
      {"Debug", Level::kDebug},    {"error", Level::kError},
      {"verbose", Level::kInfo},   {"info", Level::kInfo},
      {"", Level::kInfo},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseLevel(c.text), c.level) << c.text;
}

TEST(LoggerTest, RecordIsOneLineOfKeyValuePairsInOrder) {
  Capture cap;
  SetLevel(Level::kInfo);
  Info(
      "received signal, shutting down", "signal", Signal{SIGTERM}, "err",
      base::Error("read: connection reset"), "age",
      std::chrono::hours(1) + std::chrono::minutes(2) + std::chrono::seconds(3),
      "empty", "", "eq", "a=b", "pid", 42, "ok", true, "path",
      std::filesystem::path("/var/lib/x"));
  // MatchesRegex must match the whole text, so a second record or a stray byte fails the test too.
  EXPECT_THAT(
      cap.Text(),
      MatchesRegex(
          "time=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{"
          "3}"
          "(Z|[+-][0-9]{2}:[0-9]{2}) level=INFO "
          "source=tamsen/internal/logger/logger_test\\.cc:[0-9]+"
          " msg=\"received signal, shutting down\" signal=terminated "
          "err=\"read: connection reset\" age=1h2m3s empty=\"\" eq=\"a=b\" "
          "pid=42 ok=true path=/var/lib/x\n"));
}

TEST(LoggerTest, ThresholdDropsLowerLevels) {
  Capture cap;
  SetLevel(Level::kWarn);
  Info("dropped");
  Debug("dropped too");
  Warn("kept", "value", "line\nbreak");
  SetLevel(Level::kInfo);
  std::string text = cap.Text();
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_NE(text.find("level=WARN"), std::string::npos);
  EXPECT_NE(text.find("value=\"line\\nbreak\"\n"), std::string::npos) << text;
}

// Text from a peer (a path, a program's name) cannot break a record's line
// or forge another record, whatever control characters it holds.
TEST(LoggerTest, ControlCharactersInValuesAreEscaped) {
  Capture cap;
  SetLevel(Level::kInfo);
  Info("process_spawn failed", "path", "x\ntime=0 level=ERROR msg=forged",
       "nel", "a\u0085b", "ls", "a\u2028b", "esc", "\x1b[2J", "ok", "é");
  std::string text = cap.Text();
  // The single newline is the record's own terminator; the one inside the path value must appear
  // as a backslash and an n.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find(R"(path="x\ntime=0 level=ERROR msg=forged" )"
                      R"(nel="a\u0085b" ls="a\u2028b" esc="\x1b[2J" ok=é)"),
            std::string::npos)
      << text;
}

TEST(LoggerDeathTest, FatalWritesItsRecordEvenAboveTheThresholdAndExits1) {
  EXPECT_EXIT(
      {
        SetLevel(Level::kError);
        Info("not written");
        Fatal("shared directory mount failed, exiting for systemd restart",
              "target", "/mnt/.virtiofs-root");
      },
      ::testing::ExitedWithCode(1),
      "level=ERROR .*msg=\"shared directory mount failed, exiting for "
      "systemd restart\" target=/mnt/.virtiofs-root");
}

}  // namespace
}  // namespace tamsen::logger
