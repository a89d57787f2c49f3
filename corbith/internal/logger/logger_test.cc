/*
 * Checks the file logger by its results: level names, line layout, rotation, a file that cannot be
 * opened, and the choice of log paths. The fixture gives a test its own temporary folder and
 * clears the three path variables, which belong to the whole process. The tests read log files
 * back while the logger is still open, so they rely on a line having reached the file by the time
 * Log returns.
 */
#include "corbith/internal/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "testing/process/process.h"

namespace corbith::internal::logger {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// comparison rather than an error here.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::MakeTempDir("corbith-logger-");
    // Values inherited from the shell that runs the tests would otherwise steer ChoosePaths.
    for (const char* v : kVars) ::unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : kVars) ::unsetenv(v);
    fs::remove_all(dir_);
  }
  static constexpr const char* kVars[] = {"VM_LOG_DIR", "VM_MANAGER_LOG_FILE",
                                          "VM_SERIAL_LOG_FILE"};
  fs::path dir_;
};

// Refused text, the empty string included, still yields INFO beside the false flag, so a caller
// that ignores the flag gets a usable level.
TEST(ParseLevelTest, Names) {
  struct Case {
    const char* text;
    Level level;
    bool ok;
  } cases[] = {{"debug", DEBUG, true}, {"INFO", INFO, true},
               {"Warn", WARN, true},   {"WARNING", WARN, true},
               {"error", ERROR, true}, {"", INFO, false},
               {"fatal", INFO, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(ParseLevel(c.text), std::make_pair(c.level, c.ok)) << c.text;
  }
  // Labels are padded to five characters to keep the columns aligned; a number outside the known
  // levels gets a question mark padded the same way.
  EXPECT_EQ(LevelLabel(INFO), "INFO ");
  EXPECT_EQ(LevelLabel(7), "?    ");
}

TEST_F(LoggerTest, LineFormatAndLevelFilter) {
  // The folder "sub" does not exist yet: the logger has to create it.
  fs::path file = dir_ / "sub" / "m.log";
  FileLogger l({.path = file.string(), .min_level = WARN});
  EXPECT_EQ(l.Path(), file.string());
  l.Log(INFO, "Main", "dropped");
  // What a peer sent cannot start a line of its own, not even by a line
  // break past ASCII (NEL, line and paragraph separators); other characters
  // stay as they are.
  l.Log(WARN, "JSONRPCServer",
        "a [b]\n2026-01-01T00:00:00Z [ERROR] [Forged] c\r\x1b"
        " \u0085\u2028\u2029 \u00e9\u20ac\u0080");
  // 9 is above WARN and so passes the filter, though it has no name of its own.
  l.Log(9, "x", "odd level");
  std::string text = Slurp(file);
  // The match covers the whole text, so the dropped INFO line would fail it. The real line breaks
  // inside the raw string stand for the ends of the two expected lines, while the peer's own
  // breaks must appear as escapes.
  std::regex line(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[WARN \] \[JSONRPCServer\] a \[b\]\\n2026-01-01T00:00:00Z \[ERROR\] \[Forged\] c\\r\\x1b \\u0085\\u2028\\u2029 é€\\u0080
\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[\?    \] \[x\] odd level
$)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  l.Close();
  EXPECT_EQ(l.Path(), "");
  l.Log(ERROR, "Main", "after close");
  EXPECT_EQ(Slurp(file), text);
}

TEST_F(LoggerTest, RotatesBeforeALineThatWouldPassTheLimit) {
  fs::path file = dir_ / "m.log";
  // A line is 20 (time) + 8 ("[INFO ] ") + 4 ("[c] ") + message + 1 bytes.
  auto line_of = [](size_t total, char fill) {
    // 34 is the 20 of the time, the blank after it, 8, 4 and the final newline: line_of(120, 'a')
    // gives 86 letters and a line of 120 bytes.
    return std::string(total - 34, fill);
  };
  FileLogger l({.path = file.string(), .max_size = 200});
  std::vector<std::string> rotated;
  l.SetRotatedHook([&](const std::string& p) { rotated.push_back(p); });
  l.Log(INFO, "c", line_of(120, 'a'));
  l.Log(INFO, "c", line_of(80, 'b'));  // exactly 200: stays in this file
  EXPECT_EQ(fs::file_size(file), 200u);
  EXPECT_FALSE(fs::exists(dir_ / "m.log.1"));
  // 200 + 40 passes 200, so the full file becomes m.log.1 and this line starts an empty one.
  l.Log(INFO, "c", line_of(40, 'c'));  // rotates first
  EXPECT_EQ(fs::file_size(file), 40u);
  EXPECT_EQ(fs::file_size(dir_ / "m.log.1"), 200u);
  // 40 + 180 = 220 rotates again, and the next line does too (180 + 180 = 360). The backups then
  // hold d and c, and the file with a and b has dropped off the end.
  l.Log(INFO, "c", line_of(180, 'd'));
  l.Log(INFO, "c", line_of(180, 'e'));
  // Newest backup first; the third-newest content is gone.
  EXPECT_THAT(Slurp(dir_ / "m.log.1"), ::testing::HasSubstr("ddd"));
  EXPECT_THAT(Slurp(dir_ / "m.log.2"), ::testing::HasSubstr("ccc"));
  EXPECT_THAT(Slurp(file), ::testing::HasSubstr("eee"));
  EXPECT_FALSE(fs::exists(dir_ / "m.log.3"));
  // The hook ran once for each of the three rotations, with the path of the live file and not that
  // of the backup.
  EXPECT_EQ(rotated, std::vector<std::string>(3, file.string()));
}

TEST_F(LoggerTest, AppendsToAnExistingFileAndCountsItsSize) {
  fs::path file = dir_ / "m.log";
  // The temporary stream closes at the end of this statement, so the 90 bytes are on disk before
  // the logger opens the file.
  std::ofstream(file) << std::string(90, 'x');
  FileLogger l({.path = file.string(), .max_size = 100});
  l.Log(INFO, "c", "this line passes the limit");
  // The new line takes 34 + 26 = 60 bytes, and 90 + 60 passes 100. A logger that counted from zero
  // would have appended it instead.
  EXPECT_EQ(fs::file_size(dir_ / "m.log.1"), 90u);
}

TEST_F(LoggerTest, UnopenableFileIsReportedAndLinesAreDropped) {
  // A regular file stands where the log's folder should be, so neither the folder nor the log can
  // be created.
  fs::path blocker = dir_ / "file";
  std::ofstream(blocker) << "x";
  ::testing::internal::CaptureStderr();
  FileLogger l({.path = (blocker / "m.log").string()});
  l.Log(ERROR, "Main", "lost");
  l.Log(ERROR, "Main", "lost again");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::HasSubstr("logger: failed to open log file " +
                                        (blocker / "m.log").string() + ": "));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2)
      << err;  // the folder line and one open line for the whole run
  EXPECT_EQ(l.Path(), "");
}

TEST_F(LoggerTest, PathChoice) {
  fs::path logdir = dir_ / "logs";
  ::setenv("VM_LOG_DIR", logdir.c_str(), 1);
  ::setenv("VM_MANAGER_LOG_FILE", (dir_ / "env" / "m.log").c_str(), 1);
  ::setenv("VM_SERIAL_LOG_FILE", (dir_ / "serial.log").c_str(), 1);
  // An explicit path wins over VM_LOG_DIR.
  LogConfig c = ChoosePaths((dir_ / "x" / "given.log").string());
  EXPECT_EQ(c.ManagerLogPath, (dir_ / "x" / "given.log").string());
  // The explicit path settles only the manager log; the serial log still follows its own variable.
  EXPECT_EQ(c.SerialLogPath, (dir_ / "serial.log").string());
  EXPECT_TRUE(fs::is_directory(dir_ / "x"));
  // Without one, VM_LOG_DIR wins over both files.
  c = ChoosePaths("");
  EXPECT_EQ(c.ManagerLogPath, (logdir / "vm-manager.log").string());
  EXPECT_EQ(c.SerialLogPath, (logdir / "vm-serial.log").string());
  EXPECT_TRUE(fs::is_directory(logdir));
  ::unsetenv("VM_LOG_DIR");
  c = ChoosePaths("");
  EXPECT_EQ(c.ManagerLogPath, (dir_ / "env" / "m.log").string());
  ::unsetenv("VM_SERIAL_LOG_FILE");
  c = ChoosePaths("");
  // With no variable of its own, the serial log goes into the manager log's folder.
  EXPECT_EQ(c.SerialLogPath, (dir_ / "env" / "vm-serial.log").string());
  ::unsetenv("VM_MANAGER_LOG_FILE");
  c = ChoosePaths("");
  EXPECT_EQ(c.ManagerLogPath,
            (fs::temp_directory_path() / "vm-manager.log").string());
}

TEST(SprintTest, BlanksOnlyBetweenNonTexts) {
  // Only 1 and 2 are neighbours with no text on either side, so theirs is the only blank.
  EXPECT_EQ(internal::Sprint("a", 1, 2, "b", "c", 3.5), "a1 2bc3.5");
}

}  // namespace
}  // namespace corbith::internal::logger
